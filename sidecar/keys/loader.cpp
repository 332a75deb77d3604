#include "keys/loader.hpp"

#include <libssh/libssh.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <string_view>

#include "core/random.hpp"
#include "keys/openssh_container.hpp"
#include "keys/openssh_key.hpp"
#include "keys/pkcs8_check.hpp"

namespace qv::term {

namespace {

std::string sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

}  // namespace

std::string fingerprint_of_blob(const std::string& blob) {
  std::string b = base64_encode(sha256(blob));
  while (!b.empty() && b.back() == '=') b.pop_back();
  return "SHA256:" + b;
}

std::string fingerprint(const SshKey& key) { return fingerprint_of_blob(key.public_blob()); }

namespace {

struct AskState {
  bool asked = false;
};

int refuse_prompt(const char*, char* buf, size_t len, int, int, void* userdata) {
  static_cast<AskState*>(userdata)->asked = true;
  if (len > 0) buf[0] = '\0';
  return -1;
}

// rebuilt_openssh_key: an OpenSSH-format key read, decrypted and checked by our own reader, written
// again without encryption by the one writer; the SSH library parses only that text. A protected
// key without passphrase is PassphraseRequired; anything else that gives no key is Invalid.
std::string rebuilt_openssh_key(const std::string& text, const char* pass) {
  try {
    OpenSshContainer file = OpenSshContainer::parse(text);
    if (file.encrypted() && !pass) throw KeyError(KeyError::Kind::PassphraseRequired, "key_passphrase_required");
    key_build::Pkey key = file.open(pass ? std::string_view(pass) : std::string_view());
    return openssh_private_key(key.get());
  } catch (const KeyFileError&) {
    throw KeyError(KeyError::Kind::Invalid, "invalid_key");
  } catch (const OpenSshKeyError&) {
    throw KeyError(KeyError::Kind::Invalid, "invalid_key");
  }
}

}  // namespace

std::optional<SshKey> load_pkey(const std::string& pem, const std::optional<std::string>& passphrase) {
  if (pem.empty()) return std::nullopt;
  const char* pass = passphrase && !passphrase->empty() ? passphrase->c_str() : nullptr;
  std::string rebuilt;
  if (holds_openssh_key(pem)) {
    rebuilt = rebuilt_openssh_key(pem, pass);
    pass = nullptr;
  } else if (pass && !pkcs8_kdf_admissible(pem)) {
    // Without a passphrase the library derives nothing; with one, the file's cost is checked first.
    throw KeyError(KeyError::Kind::Invalid, "invalid_key");
  }
  const std::string& text = rebuilt.empty() ? pem : rebuilt;
  AskState ask;
  ssh_key k = nullptr;
  // The callback is always given: without one an encrypted key would prompt on the terminal.
  int rc = ssh_pki_import_privkey_base64(text.c_str(), pass, refuse_prompt, &ask, &k);
  OPENSSL_cleanse(rebuilt.data(), rebuilt.size());
  if (rc != SSH_OK || !k) {
    if (k) ssh_key_free(k);
    if (ask.asked && !pass) throw KeyError(KeyError::Kind::PassphraseRequired, "key_passphrase_required");
    throw KeyError(KeyError::Kind::Invalid, "invalid_key");
  }
  SshKey key(k);
  switch (ssh_key_type(k)) {
    case SSH_KEYTYPE_ED25519:
    case SSH_KEYTYPE_ECDSA_P256:
    case SSH_KEYTYPE_ECDSA_P384:
    case SSH_KEYTYPE_ECDSA_P521:
    case SSH_KEYTYPE_RSA:
      break;
    default:
      throw KeyError(KeyError::Kind::Invalid, "invalid_key");
  }
  if (!key.is_private()) throw KeyError(KeyError::Kind::Invalid, "invalid_key");
  return key;
}

}  // namespace qv::term
