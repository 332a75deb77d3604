// The check of an OpenSSH private-key file ("-----BEGIN OPENSSH PRIVATE KEY-----") before the SSH
// library reads it: the library spins without end on a huge bcrypt round count and leaks the type
// name of a damaged private section, so such texts never reach it.
#pragma once
#include <cstdint>
#include <string_view>

namespace qv::term {

// MAX_BCRYPT_ROUNDS: the most bcrypt rounds a passphrase-protected key may ask for. ssh-keygen writes
// 16 by default and hardening guides suggest a few hundred; each round costs several milliseconds,
// so this keeps one key load to seconds instead of holding a worker without end.
constexpr uint32_t MAX_BCRYPT_ROUNDS = 1024;

// openssh_key_admissible: false for a text holding the OpenSSH private-key marker whose container
// cannot be read, asks for more than MAX_BCRYPT_ROUNDS, uses a key derivation other than "none" and
// "bcrypt", or, when unencrypted, names a key type in its private section other than the Ed25519,
// ECDSA and RSA names. Any other text is true (the library decides about it).
bool openssh_key_admissible(std::string_view text);

}  // namespace qv::term
