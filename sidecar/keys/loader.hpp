// Keys for SSH connections: fingerprints, and the loading of private-key text (OpenSSH containers
// through the one reader and writer of keys/, PEM and PKCS#8 keys through the SSH library) into the
// key handle. Key material never reaches an error text or a log line.
#pragma once
#include <optional>
#include <string>

#include "keys/key_error.hpp"
#include "keys/ssh_key.hpp"

namespace qv::term {

// fingerprint: "SHA256:" and the unpadded standard Base64 of the SHA-256 of the public blob.
std::string fingerprint(const SshKey& key);
std::string fingerprint_of_blob(const std::string& blob);

// load_pkey: a private key from its text. Empty text: none. Throws KeyError PassphraseRequired
// ("key_passphrase_required") for an encrypted key without passphrase, and Invalid ("invalid_key")
// for anything that is not an Ed25519, ECDSA or RSA private key readable with the passphrase given.
std::optional<SshKey> load_pkey(const std::string& pem, const std::optional<std::string>& passphrase = std::nullopt);

}  // namespace qv::term
