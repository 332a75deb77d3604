// SSH key pairs for the vault: Ed25519 and RSA generation, the description of an imported private
// key (public line and fingerprint), and the key list's record. Key material never reaches an error
// text or a log line.
#pragma once
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "keys/key_error.hpp"

namespace qv::keygen {

using ojson = nlohmann::ordered_json;

constexpr int RSA_MIN_BITS = 2048;
constexpr int RSA_DEFAULT_BITS = 3072;

// KeyPair: a generated key: its private key text (OpenSSH private-key format, unencrypted), its
// public line and its fingerprint.
struct KeyPair {
  std::string private_key;
  std::string public_line;
  std::string fingerprint;
};

// generate: key_type "ed25519" or "rsa" (letter case ignored), else KeyError Generation "unsupported_key_type".
// The public line carries comment, or label when comment is empty.
KeyPair generate(const ojson& key_type, const std::string& label, const ojson& bits = RSA_DEFAULT_BITS,
                 const std::string& comment = "");
KeyPair gen_ed25519(const std::string& label, const std::string& comment = "");
// gen_rsa: bits converted to an integer (3,072 when it does not convert); below 2,048 → KeyError
// Generation "rsa_bits_too_small"; above RSA_MAX_BITS → "rsa_bits_too_large".
KeyPair gen_rsa(const std::string& label, const ojson& bits = RSA_DEFAULT_BITS, const std::string& comment = "");
// RSA_MAX_BITS: the largest RSA size generated (bounds the time one generation takes).
constexpr int RSA_MAX_BITS = 16384;

// Described: what an imported private key is: its public line without comment, its fingerprint,
// and its public key blob.
struct Described {
  std::string public_line;
  std::string fingerprint;
  std::string blob;
};
// describe: loads the key with the passphrase; empty text → KeyError Invalid "invalid_key";
// the loader's KeyError (PassphraseRequired or Invalid) passes through.
Described describe(const std::string& private_key, const std::string& passphrase = "");

// pub_line: "{type} {base64 blob}" and " {comment}" when the trimmed comment is non-empty.
std::string pub_line(std::string_view type_name, std::string_view blob, std::string_view comment);
// public_line_blob: the blob of a public line's second field (characters outside the Base64
// alphabet skipped); false when the line has fewer than two fields or the field does not decode.
bool public_line_blob(std::string_view line, std::string& blob);

// KeyRecord of a stored key: id, label, public_key, fingerprint (from the public line alone), type.
ojson key_record(const ojson& key);
// key_type_of_line: "ecdsa", "ed25519", "rsa", "dsa", the line's own type name, or "?" when empty.
std::string key_type_of_line(std::string_view line);

}  // namespace qv::keygen
