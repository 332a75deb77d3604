// PuTTY private-key files (PPK, versions 2 and 3): reading, MAC check, decryption with the
// passphrase (SHA-1 derivation for version 2, Argon2id for version 3) and the rebuilding of the key,
// written out through the one OpenSSH private-key writer. The passphrase and the key material never
// reach an error or a log: every failure is a PpkError carrying one fixed code.
#pragma once
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "keys/key_build.hpp"

namespace qv::importers {

using ojson = nlohmann::ordered_json;

// PpkError: the failure of every key-file operation; code is one of the four below.
struct PpkError : std::runtime_error {
  explicit PpkError(const char* code) : std::runtime_error(code), code(code) {}
  std::string code;
};
inline constexpr const char* PPK_CORRUPT = "ppk_corrupt";
inline constexpr const char* PPK_UNSUPPORTED = "ppk_unsupported";
inline constexpr const char* PPK_NO_PASSPHRASE = "ppk_encrypted_no_passphrase";
inline constexpr const char* PPK_BAD_PASSPHRASE = "ppk_bad_passphrase";

// ppk_code: the code above for a key file's fault found by the key readers below the importers.
const char* ppk_code(term::KeyFault fault);

// KeyInspection: what a key file is, without opening it. version is 2 or 3 for PPK and none for
// PEM; key_type the PPK algorithm name or "openssh" for every PEM key; reason a Portuguese text when
// the key is not supported.
struct KeyInspection {
  std::optional<int> version;
  std::string key_type;
  bool encrypted = false;
  bool supported = true;
  std::optional<std::string> reason;
  // to_dict: version, key_type, encrypted, supported, reason (nulls kept).
  ojson to_dict() const;
};

// KeyConversion: the key as an unencrypted OpenSSH private-key file text, its OpenSSH public line,
// and its type (the PPK algorithm name, or "openssh" for PEM keys).
struct KeyConversion {
  std::string private_pem;
  std::string public_openssh;
  std::string key_type;
};

// PPK_MAGIC: the name of a PPK file's header field, which such a file begins with.
inline constexpr std::string_view PPK_MAGIC = "PuTTY-User-Key-File-";

// Limits on what a file may ask for: a counted Base64 block's lines, and Argon2's passes, lanes and
// memory (KiB), so that a hostile file cannot make the derivation run for hours or take all memory.
inline constexpr int PPK_MAX_BLOCK_LINES = 10000;
inline constexpr int PPK_MAX_ARGON2_PASSES = 100;
inline constexpr int PPK_MAX_ARGON2_LANES = 16;
inline constexpr int PPK_MAX_ARGON2_MEMORY_KIB = 1048576;
inline constexpr size_t PPK_MIN_ARGON2_SALT = 8;

namespace ppk {

// inspect: version, algorithm, encryption and whether this reader supports the file. Throws
// PpkError for a file that cannot be read ("ppk_corrupt") or is of an unknown version or lacks an
// algorithm ("ppk_unsupported").
KeyInspection inspect(std::string_view data);

// convert: the key, after the MAC was checked. The passphrase is used for encrypted files only.
// Throws PpkError: "ppk_encrypted_no_passphrase" without a passphrase for an encrypted file,
// "ppk_bad_passphrase" when the MAC of an encrypted file does not match, "ppk_corrupt" and
// "ppk_unsupported" as the file's structure and parameters decide.
KeyConversion convert(std::string_view data, const std::optional<std::string>& passphrase = std::nullopt);

}  // namespace ppk

}  // namespace qv::importers
