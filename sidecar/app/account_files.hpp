// The signed-in account's local state: the session cipher made from the account's salts, the
// configuration's User section, the offline proof files, and the one queue of the account's file
// writes (sign-in, return from offline, password change, sign-out), served in arrival order, so that
// a sign-out's removal never lands after a later sign-in's write.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "app/errors.hpp"
#include "core/async.hpp"
#include "core/logging.hpp"
#include "core/loop_semaphore.hpp"

namespace qv {
class RNCryptor;
}

namespace qv::account_files {

// make_account_cipher: the session cipher of a password and the account's two Base64 salts, with
// its keys derived (slow: run it on the worker pool). Throws on salts that are not Base64 of 8 or
// 16 bytes each.
std::shared_ptr<RNCryptor> make_account_cipher(const std::string& password, const std::string& salt_b64,
                                               const std::string& hmac_salt_b64);

// write_user_section: the configuration's User section from a sign-in reply (username = email,
// apikey = token, salt, hmac_salt), written to the file. Worker pool.
void write_user_section(const std::string& email, const ojson& reply);

// write_offline_proof: the offline files (app/offline) of email, the sentinel sealed with cipher. A
// failure is logged as a warning (failure, then the exception) and leaves the caller's change
// standing. Worker pool.
void write_offline_proof(const RNCryptor& cipher, const std::string& email, const log::Logger& logger,
                         const char* failure);

// remove_account: the User and CloudSynchronization sections leave the configuration. With
// only_if_free, nothing is done (false) while another writer holds the configuration's lock (a sync
// step flushing the store keeps it until its flush ends). Failures are ignored. Worker pool.
bool remove_account(bool only_if_free);

// account_turns: the queue of the account's file writes. Event loop only.
LoopSemaphore& account_turns();
// account_write: fn (the writes) on the worker pool, in its turn of account_turns.
awaitable<void> account_write(std::function<void()> fn);

}  // namespace qv::account_files
