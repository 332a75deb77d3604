// Private keys rebuilt from their numbers, as key files hold them, into OpenSSL keys for the OpenSSH
// private-key writer, and the typed failure of reading a private-key file. Numbers are unsigned
// big-endian bytes. Numbers OpenSSL refuses or that make no key throw KeyFileError Corrupt; an
// unknown curve throws Unsupported.
#pragma once
#include <memory>
#include <stdexcept>
#include <string_view>

#include <openssl/evp.h>

namespace qv::term {

// KeyFault: why a private-key file gives no key. NeedsPassphrase: the key is protected and no
// passphrase was given; BadPassphrase: the passphrase does not open it; Corrupt: the file's structure
// or numbers are broken; Unsupported: a format, cipher, key derivation, parameter or key type this
// system does not read.
enum class KeyFault { NeedsPassphrase, BadPassphrase, Corrupt, Unsupported };

// KeyFileError: the failure of reading a private-key file. Its text names the fault only, never key
// material or a passphrase.
struct KeyFileError : std::runtime_error {
  explicit KeyFileError(KeyFault fault);
  KeyFault fault;
};

namespace key_build {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// check_pair: throws KeyFileError Corrupt when the key's public part does not belong to its private
// part (OpenSSL reads such a damaged file without complaint; the key would then show one public key
// and sign for another).
void check_pair(EVP_PKEY* key);

// rsa: from the modulus, exponents and primes; the CRT values are computed and the numbers must
// form one key.
Pkey rsa(std::string_view n, std::string_view e, std::string_view d, std::string_view p, std::string_view q);
// ed25519: from the 32-byte private seed.
Pkey ed25519(std::string_view seed);
// ecdsa: curve "nistp256", "nistp384" or "nistp521" and the private scalar; the public point is
// computed from the scalar.
Pkey ecdsa(const std::string& curve, std::string_view scalar);

}  // namespace key_build
}  // namespace qv::term
