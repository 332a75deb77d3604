// The writer of the OpenSSH private-key format ("-----BEGIN OPENSSH PRIVATE KEY-----", unencrypted)
// for Ed25519, ECDSA (P-256, P-384, P-521) and RSA keys held by OpenSSL, used by key generation and
// key import. libssh 0.10 and OpenSSL 3.0 cannot write this format for every key type.
#pragma once
#include <stdexcept>
#include <string>

typedef struct evp_pkey_st EVP_PKEY;

namespace qv::term {

struct OpenSshKeyError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// openssh_private_key: the key as an unencrypted OpenSSH private-key file text, with comment.
// Throws OpenSshKeyError for a key type it cannot write or a key without its private part.
std::string openssh_private_key(EVP_PKEY* pkey, const std::string& comment = "");

// openssh_public_blob: the key's public blob in SSH wire encoding; openssh_type_name its type name.
std::string openssh_public_blob(EVP_PKEY* pkey);
std::string openssh_type_name(EVP_PKEY* pkey);

}  // namespace qv::term
