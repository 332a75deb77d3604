// SshKey: the key handle of the SSH layer (a libssh key shared between its users).
#pragma once
#include <memory>
#include <string>

struct ssh_key_struct;

namespace qv::term {

// SshKey: a shared, immutable handle to a public or private key of libssh.
class SshKey {
 public:
  SshKey() = default;
  // Takes ownership of a libssh key.
  explicit SshKey(ssh_key_struct* k);
  // from_blob: a public key from its SSH wire encoding; throws std::invalid_argument.
  static SshKey from_blob(const std::string& blob);
  bool valid() const { return bool(k_); }
  // type_name: the key's type as the SSH protocol names it ("ssh-ed25519", "ecdsa-sha2-nistp256",
  // "ssh-rsa").
  std::string type_name() const;
  // public_blob: the public key in SSH wire encoding.
  std::string public_blob() const;
  bool is_private() const;
  ssh_key_struct* raw() const { return k_.get(); }
  bool operator==(const SshKey& o) const;

 private:
  std::shared_ptr<ssh_key_struct> k_;
};

}  // namespace qv::term
