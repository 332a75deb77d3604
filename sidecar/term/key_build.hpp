// Private keys rebuilt from their numbers, as key files hold them, into OpenSSL keys for the OpenSSH
// private-key writer. Numbers are unsigned big-endian bytes. Numbers OpenSSL refuses or that make
// no key throw PpkError "ppk_corrupt"; an unknown curve throws "ppk_unsupported".
#pragma once
#include <memory>
#include <string_view>

#include <openssl/evp.h>

namespace qv::importers::key_build {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// check_pair: throws PpkError "ppk_corrupt" when the key's public part does not belong to its
// private part (OpenSSL reads such a damaged file without complaint; the key would then show one
// public key and sign for another).
void check_pair(EVP_PKEY* key);

// rsa: from the modulus, exponents and primes; the CRT values are computed and the numbers must
// form one key.
Pkey rsa(std::string_view n, std::string_view e, std::string_view d, std::string_view p, std::string_view q);
// ed25519: from the 32-byte private seed.
Pkey ed25519(std::string_view seed);
// ecdsa: curve "nistp256", "nistp384" or "nistp521" and the private scalar; the public point is
// computed from the scalar.
Pkey ecdsa(const std::string& curve, std::string_view scalar);

}  // namespace qv::importers::key_build
