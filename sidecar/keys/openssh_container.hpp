// The reader of the OpenSSH private-key format ("-----BEGIN OPENSSH PRIVATE KEY-----", the container
// "openssh-key-v1"), our own, in front of every use of such a key: the key loader (terminals,
// keys.import, identities) and the importers. No text of this format reaches the SSH library's own
// parser, which crashes on some of its ciphers: the loader hands the library only the key this reader
// decrypted and checked, written again by the one OpenSSH writer without encryption.
//
// Read: one key of type Ed25519, ECDSA (P-256, P-384, P-521) or RSA, unencrypted or protected with
// bcrypt_pbkdf and one of aes128/192/256-ctr, aes128/192/256-cbc, aes128/256-gcm@openssh.com or
// chacha20-poly1305@openssh.com. Checked before a key is handed out: the check-integer pair, the
// padding, the block size, the public section against the private section's public half, and that
// half against the private numbers. Every failure is a KeyFileError; its text never holds key
// material or the passphrase, and decrypted bytes are wiped.
//
// Pure computation on the calling thread (a worker: the key derivation takes milliseconds per round).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "keys/key_build.hpp"

namespace qv::term {

// MAX_BCRYPT_ROUNDS: the most bcrypt rounds a passphrase-protected key may ask for. ssh-keygen writes
// 16 by default and hardening guides suggest a few hundred; each round costs several milliseconds,
// so this keeps one key load to seconds instead of holding a worker without end.
constexpr uint32_t MAX_BCRYPT_ROUNDS = 1024;

// MAX_KEY_NUMBER_BYTES: the longest number a key may hold: an RSA modulus of 16,384 bits (the largest
// OpenSSH reads) and its sign byte. Bounds the work of checking a key's numbers.
constexpr size_t MAX_KEY_NUMBER_BYTES = 16384 / 8 + 1;

// holds_openssh_key: whether the text holds the OpenSSH private-key begin line anywhere.
bool holds_openssh_key(std::string_view text);

// OpenSshContainer: one OpenSSH private-key file, read as far as it goes without a passphrase.
class OpenSshContainer {
 public:
  // parse: reads the text from its first OpenSSH begin line to the end line after it. Throws
  // KeyFileError Corrupt for a broken structure (markers, Base64, fields, lengths, trailing bytes,
  // zero rounds or an empty salt) and Unsupported for another key count, an unknown cipher or key
  // derivation, more than MAX_BCRYPT_ROUNDS, or a key type other than the five above. No key
  // derivation runs here.
  static OpenSshContainer parse(std::string_view text);

  OpenSshContainer(OpenSshContainer&&) noexcept;
  OpenSshContainer& operator=(OpenSshContainer&&) noexcept;
  ~OpenSshContainer();

  // encrypted: whether the private section is protected by a passphrase.
  bool encrypted() const { return cipher_ != "none"; }

  // open: the checked key. The passphrase is used only when the file is encrypted. Throws
  // KeyFileError: NeedsPassphrase (encrypted, passphrase empty), BadPassphrase (the authentication tag
  // or the check integers of an encrypted file do not match), Corrupt (a damaged private section,
  // padding or key, or an unencrypted file whose check integers differ), Unsupported (a number longer
  // than MAX_KEY_NUMBER_BYTES).
  key_build::Pkey open(std::string_view passphrase) const;

 private:
  OpenSshContainer() = default;
  std::string cipher_;
  std::string salt_;
  uint32_t rounds_ = 0;
  std::string public_blob_;
  std::string private_;  // the private section as stored (encrypted or not)
  std::string tag_;      // the authentication tag of an AEAD cipher
};

}  // namespace qv::term
