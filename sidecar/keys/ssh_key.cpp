#include "keys/ssh_key.hpp"

#include <libssh/libssh.h>

#include <stdexcept>

#include "core/random.hpp"

namespace qv::term {

SshKey::SshKey(ssh_key_struct* k) : k_(k, [](ssh_key_struct* p) { ssh_key_free(p); }) {}

SshKey SshKey::from_blob(const std::string& blob) {
  // The blob starts with its type name as an SSH string.
  if (blob.size() < 4) throw std::invalid_argument("bad key blob");
  uint32_t n = (uint32_t(uint8_t(blob[0])) << 24) | (uint32_t(uint8_t(blob[1])) << 16) |
               (uint32_t(uint8_t(blob[2])) << 8) | uint8_t(blob[3]);
  if (n == 0 || n > blob.size() - 4) throw std::invalid_argument("bad key blob");
  std::string type = blob.substr(4, n);
  enum ssh_keytypes_e t = ssh_key_type_from_name(type.c_str());
  if (t == SSH_KEYTYPE_UNKNOWN || t == SSH_KEYTYPE_DSS) throw std::invalid_argument("unsupported key type");
  ssh_key k = nullptr;
  std::string b64 = base64_encode(blob);
  if (ssh_pki_import_pubkey_base64(b64.c_str(), t, &k) != SSH_OK || !k) throw std::invalid_argument("bad key blob");
  SshKey key(k);
  if (key.type_name() != type || key.public_blob() != blob) throw std::invalid_argument("bad key blob");
  return key;
}

std::string SshKey::type_name() const {
  if (!k_) return {};
  enum ssh_keytypes_e t = ssh_key_type(k_.get());
  if (t == SSH_KEYTYPE_ECDSA_P256 || t == SSH_KEYTYPE_ECDSA_P384 || t == SSH_KEYTYPE_ECDSA_P521) {
    const char* n = ssh_pki_key_ecdsa_name(k_.get());
    return n ? n : "";
  }
  const char* n = ssh_key_type_to_char(t);
  return n ? n : "";
}

std::string SshKey::public_blob() const {
  if (!k_) return {};
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(k_.get(), &b64) != SSH_OK || !b64) throw std::runtime_error("cannot export key");
  std::string out;
  bool ok = base64_decode(b64, out);
  ssh_string_free_char(b64);
  if (!ok) throw std::runtime_error("cannot export key");
  return out;
}

bool SshKey::is_private() const { return k_ && ssh_key_is_private(k_.get()); }

bool SshKey::operator==(const SshKey& o) const {
  if (!k_ || !o.k_) return k_ == o.k_;
  return ssh_key_cmp(k_.get(), o.k_.get(), SSH_KEY_CMP_PUBLIC) == 0;
}

}  // namespace qv::term
