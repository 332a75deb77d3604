/*
 * Sealing a random text with the session cipher leaves a blob that opens under the same password,
 * so a typed password can be checked without a server. The blob's header carries the salts, so the
 * password alone is enough to rebuild the cipher. The account record is written and read
 * independently of that check.
 */
#include "app/offline.hpp"

#include <sys/stat.h>

#include "app/appenv.hpp"
#include "core/crypto/rncryptor.hpp"
#include "core/exceptions.hpp"
#include "core/files.hpp"
#include "core/json_io.hpp"
#include "core/random.hpp"
#include "core/storage_driver.hpp"

namespace qv::offline {

namespace {

constexpr fs::perms FILE_MODE = fs::perms::owner_read | fs::perms::owner_write;

fs::path sentinel_path() { return app_dir() / SENTINEL_NAME; }
fs::path account_path() { return app_dir() / ACCOUNT_NAME; }

}  // namespace

void write_sentinel(const RNCryptor& cipher) {
  std::string plaintext = base64_encode(random_bytes(PLAINTEXT_BYTES));
  std::string blob = cipher.encrypt(plaintext);
  atomic_write(sentinel_path(), blob, FILE_MODE, false);
}

bool sentinel_exists() {
  std::error_code ec;
  return fs::exists(sentinel_path(), ec);
}

// Flags are merged last, so one named "email" or "last_synced" replaces that field; a non-object
// is ignored.
void write_account(const std::string& email, const ojson& last_synced, const ojson& flags) {
  ojson doc = ojson::object();
  doc["email"] = email;
  doc["last_synced"] = last_synced;
  if (flags.is_object())
    for (auto& [k, v] : flags.items()) doc[k] = v;
  atomic_write(account_path(), dump_line(doc), FILE_MODE, false);
}

ojson read_account() {
  auto text = read_file(account_path());
  if (!text) return ojson::object();
  auto v = parse_json(*text);
  if (!v || !v->is_object()) return ojson::object();
  return std::move(*v);
}

std::shared_ptr<RNCryptor> verify_offline(const std::string& password) {
  auto text = read_file(sentinel_path());
  if (!text) throw OfflineFileError("sentinel missing or unreadable");
  // The unsigned type matters: as signed chars, bytes from 0x80 up would be negative and pass.
  for (unsigned char c : *text)
    if (c >= 0x80) throw SentinelDecodeError("sentinel is not ASCII");
  std::string raw;
  if (!base64_decode(*text, raw)) throw SentinelDecodeError("sentinel is not Base64");
  if (raw.size() < 2) throw CryptorException(CryptorError::BadHeader, "sentinel too short");
  int version = static_cast<unsigned char>(raw[0]);
  size_t n = size_t(RNCryptor::salt_size(version));
  if (n == 0) throw CryptorException(CryptorError::BadHeader, "sentinel: unsupported version " + std::to_string(version));
  // Two leading bytes, then two salts of n bytes: n = 8 needs 18 bytes, or the substr calls below
  // would give short salts or throw out_of_range.
  if (raw.size() < 2 + 2 * n) throw CryptorException(CryptorError::BadHeader, "sentinel header truncated");
  auto cipher = std::make_shared<RNCryptor>(password, raw.substr(2, n), raw.substr(2 + n, n));
  // The plaintext is dropped: a wrong password shows as an exception here.
  cipher->decrypt(*text);
  // The session's later seals use the write version's keys: derive them now, off the event loop.
  cipher->encryption_key();
  cipher->hmac_key();
  return cipher;
}

void clear() {
  // The error_code overloads don't throw on a failed removal, so the second file is still tried.
  std::error_code ec;
  fs::remove(sentinel_path(), ec);
  fs::remove(account_path(), ec);
}

}  // namespace qv::offline
