/*
 * Derives the session cipher and changes the account's sections of the configuration file. Each
 * configuration change is made on a fresh Config in memory and reaches the file at write().
 * account_write runs such blocking work on the worker pool, one piece at a time, while the event
 * loop stays free.
 */
#include "app/account_files.hpp"

#include <mutex>

#include "app/appenv.hpp"
#include "app/offline.hpp"
#include "core/crypto/rncryptor.hpp"
#include "core/random.hpp"
#include "core/storage_driver.hpp"

namespace qv::account_files {

std::shared_ptr<RNCryptor> make_account_cipher(const std::string& password, const std::string& salt_b64,
                                               const std::string& hmac_salt_b64) {
  std::string salt, hmac_salt;
  if (!base64_decode(salt_b64, salt) || !base64_decode(hmac_salt_b64, hmac_salt))
    throw std::runtime_error("account salts are not Base64");
  // The lengths must also agree: 8 with 16 is refused although each is allowed alone.
  if (salt.size() != hmac_salt.size() || (salt.size() != 8 && salt.size() != 16))
    throw std::runtime_error("account salts must be 8 or 16 bytes each");
  auto cipher = std::make_shared<RNCryptor>(password, salt, hmac_salt);
  // The results are dropped; the calls make the derivation happen here instead of at the cipher's
  // first use.
  cipher->encryption_key();
  cipher->hmac_key();
  return cipher;
}

void write_user_section(const std::string& email, const ojson& reply) {
  // A configuration file the reader refuses (edited by hand, say) must not make signing in
  // impossible: it is set aside and the sign-in starts a fresh one.
  Config cfg = make_config(Unreadable::SetAside);
  cfg.set("User", "username", email);
  // A member that is not text throws before write(), so no partial section is saved.
  cfg.set("User", "apikey", reply["token"].get<std::string>());
  cfg.set("User", "salt", reply["salt"].get<std::string>());
  cfg.set("User", "hmac_salt", reply["hmac_salt"].get<std::string>());
  cfg.write();
}

void write_offline_proof(const RNCryptor& cipher, const std::string& email, const log::Logger& logger,
                         const char* failure) {
  try {
    // If the sentinel fails, the account file is not attempted.
    offline::write_sentinel(cipher);
    offline::write_account(email);
  } catch (const std::exception& e) {
    logger->warn("{}\n{}", failure, log::trace(e));
  }
}

bool remove_account(bool only_if_free) {
  try {
    Config cfg = make_config();
    // Built unlocked so that the flag can choose between waiting and a single try; held until
    // after write().
    std::unique_lock lock(atomic_file_lock(cfg.user_config_path()), std::defer_lock);
    if (!only_if_free) lock.lock();
    else if (!lock.try_lock()) return false;
    cfg.remove_section("User");
    cfg.remove_section("CloudSynchronization");
    cfg.write();
  } catch (const std::exception&) {
  }
  // Also reached after a swallowed exception: true means the removal was attempted, not that the
  // sections are gone.
  return true;
}

LoopSemaphore& account_turns() {
  static LoopSemaphore s(1);
  return s;
}

awaitable<void> account_write(std::function<void()> fn) {
  co_await account_turns().acquire();
  // Holds the acquired unit across the wait below, so the next writer starts after fn has ended,
  // even if it threw.
  SemaphoreUnit turn(account_turns());
  co_await run_blocking(std::move(fn));
}

}  // namespace qv::account_files
