// The offline proof files of the app folder: `sentinel`, a blob sealed with the session cipher whose
// opening proves a typed password and yields the cipher, and `account.json`, the e-mail of the last
// online sign-in. Neither holds a password, a hash, a token or a key.
//
// API summary:
//   write_sentinel(cipher)        seals the Base64 text of 32 random bytes; atomic, 0600
//   sentinel_exists()
//   write_account(email, last_synced = null, flags = {})   {"email", "last_synced", flags...}, one line
//   read_account()                the file's object, or {} when missing, unreadable or not a JSON object
//   verify_offline(password)      a ready cipher (keys derived); CryptorException for a wrong password
//                                 or a damaged sentinel; OfflineFileError when the sentinel is missing
//                                 or unreadable; SentinelDecodeError when it is not ASCII Base64
//   clear()                       removes both files, failures ignored
#pragma once
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace qv {
class RNCryptor;
}

namespace qv::offline {

using ojson = nlohmann::ordered_json;

inline constexpr const char* SENTINEL_NAME = "sentinel";
inline constexpr const char* ACCOUNT_NAME = "account.json";
inline constexpr size_t PLAINTEXT_BYTES = 32;

class OfflineFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SentinelDecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

void write_sentinel(const RNCryptor& cipher);
bool sentinel_exists();
void write_account(const std::string& email, const ojson& last_synced = nullptr, const ojson& flags = ojson::object());
ojson read_account();
std::shared_ptr<RNCryptor> verify_offline(const std::string& password);
void clear();

}  // namespace qv::offline
