#include "importers/keyfile.hpp"

#include <libssh/libssh.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "core/random.hpp"
#include "errors.hpp"
#include "keygen.hpp"
#include "term/hostkeys.hpp"
#include "term/openssh_key.hpp"

namespace qv::importers::keyfile {

namespace {

constexpr std::string_view PEM_BEGIN = "-----BEGIN ";
constexpr std::string_view PEM_PRIVATE_END = "PRIVATE KEY-----";
constexpr std::string_view OPENSSH_BEGIN = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view OPENSSH_END = "-----END OPENSSH PRIVATE KEY-----";

[[noreturn]] void fail(const char* code) { throw PpkError(code); }

std::string_view skip_space(std::string_view d) {
  size_t i = 0;
  while (i < d.size() && (d[i] == ' ' || d[i] == '\t' || d[i] == '\r' || d[i] == '\n' || d[i] == '\f' || d[i] == '\v'))
    ++i;
  return d.substr(i);
}

bool is_pem_private(std::string_view d) {
  if (!d.starts_with(PEM_BEGIN)) return false;
  std::string_view rest = d.substr(PEM_BEGIN.size());
  size_t i = 0;
  while (i < rest.size() && ((rest[i] >= 'A' && rest[i] <= 'Z') || (rest[i] >= '0' && rest[i] <= '9') || rest[i] == ' ')) {
    if (rest.substr(i).starts_with(PEM_PRIVATE_END) && (i == 0 || rest[i - 1] == ' ')) return true;
    ++i;
  }
  return false;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// pem_pass: hands OpenSSL the passphrase, or refuses (never a terminal prompt).
int pem_pass(char* buf, int size, int, void* u) {
  const auto* pass = static_cast<const std::string*>(u);
  if (!pass || pass->empty() || int(pass->size()) > size) return -1;
  std::copy(pass->begin(), pass->end(), buf);
  return int(pass->size());
}

Pkey openssl_load(std::string_view pem, const std::string& pass) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())), BIO_free);
  if (!bio) return nullptr;
  Pkey k(PEM_read_bio_PrivateKey(bio.get(), nullptr, pem_pass, const_cast<std::string*>(&pass)));
  if (!k) ERR_clear_error();
  return k;
}

// ed25519_of_openssh: the key of an unencrypted OpenSSH-format Ed25519 private key text (the form in
// which the SSH library hands out Ed25519 keys).
Pkey ed25519_of_openssh(const std::string& text) {
  auto b = text.find(OPENSSH_BEGIN), e = text.find(OPENSSH_END);
  if (b == std::string::npos || e == std::string::npos || e < b) fail(PPK_UNSUPPORTED);
  std::string body, blob;
  for (char c : text.substr(b + OPENSSH_BEGIN.size(), e - b - OPENSSH_BEGIN.size()))
    if (c != '\n' && c != '\r' && c != ' ') body += c;
  if (!base64_decode(body, blob)) fail(PPK_UNSUPPORTED);
  std::string_view v(blob);
  size_t pos = 0;
  auto u32 = [&]() {
    if (v.size() - pos < 4) fail(PPK_UNSUPPORTED);
    uint32_t n = uint32_t(uint8_t(v[pos])) << 24 | uint32_t(uint8_t(v[pos + 1])) << 16 |
                 uint32_t(uint8_t(v[pos + 2])) << 8 | uint32_t(uint8_t(v[pos + 3]));
    pos += 4;
    return n;
  };
  auto str = [&]() {
    uint32_t n = u32();
    if (v.size() - pos < n) fail(PPK_UNSUPPORTED);
    auto s = v.substr(pos, n);
    pos += n;
    return s;
  };
  constexpr std::string_view magic("openssh-key-v1\0", 15);
  if (!v.starts_with(magic)) fail(PPK_UNSUPPORTED);
  pos = magic.size();
  if (str() != "none" || str() != "none") fail(PPK_UNSUPPORTED);
  str();
  if (u32() != 1) fail(PPK_UNSUPPORTED);
  str();
  std::string priv(str());
  Pkey out;
  {
    std::string_view pv(priv);
    v = pv, pos = 0;
    u32(), u32();
    if (str() != "ssh-ed25519") fail(PPK_UNSUPPORTED);
    str();
    auto sk = str();
    if (sk.size() != 64) fail(PPK_UNSUPPORTED);
    out.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(sk.data()),
                                           32));
  }
  OPENSSL_cleanse(priv.data(), priv.size());
  OPENSSL_cleanse(blob.data(), blob.size());
  if (!out) fail(PPK_UNSUPPORTED);
  return out;
}

// openssh_load: an OpenSSH-format key through the SSH library, handed to OpenSSL through the
// library's unencrypted export (PEM for RSA and ECDSA, the OpenSSH format for Ed25519). None when
// the key does not load with this passphrase.
Pkey openssh_load(std::string_view data, const std::string& pass) {
  std::optional<term::SshKey> key;
  try {
    key = term::load_pkey(std::string(data), pass.empty() ? std::nullopt : std::optional<std::string>(pass));
  } catch (const RpcError&) {
    return nullptr;
  }
  if (!key) return nullptr;
  char* b64 = nullptr;
  if (ssh_pki_export_privkey_base64(key->raw(), nullptr, nullptr, nullptr, &b64) != SSH_OK || !b64) fail(PPK_UNSUPPORTED);
  std::string text(b64);
  OPENSSL_cleanse(b64, text.size());
  ssh_string_free_char(b64);
  Pkey out = text.find(OPENSSH_BEGIN) != std::string::npos ? ed25519_of_openssh(text) : openssl_load(text, "");
  OPENSSL_cleanse(text.data(), text.size());
  if (!out) fail(PPK_UNSUPPORTED);
  return out;
}

Pkey pem_load(std::string_view data, const std::string& pass) {
  return skip_space(data).starts_with(OPENSSH_BEGIN) ? openssh_load(data, pass) : openssl_load(data, pass);
}

}  // namespace

bool is_key(std::string_view data) {
  auto d = skip_space(data);
  return d.starts_with(PPK_MAGIC) || is_pem_private(d);
}

KeyInspection inspect(std::string_view data) {
  auto d = skip_space(data);
  if (d.starts_with(PPK_MAGIC)) return ppk::inspect(data);
  if (!is_pem_private(d)) fail(PPK_UNSUPPORTED);
  KeyInspection r;
  r.key_type = "openssh";
  try {
    r.encrypted = !pem_load(data, "");
  } catch (const PpkError&) {
    r.encrypted = true;
  }
  return r;
}

KeyConversion convert(std::string_view data, const std::optional<std::string>& passphrase) {
  auto d = skip_space(data);
  if (d.starts_with(PPK_MAGIC)) return ppk::convert(data, passphrase);
  if (!is_pem_private(d)) fail(PPK_UNSUPPORTED);
  Pkey key = pem_load(data, "");
  if (!key) {
    if (!passphrase || passphrase->empty()) fail(PPK_NO_PASSPHRASE);
    key = pem_load(data, *passphrase);
    if (!key) fail(PPK_BAD_PASSPHRASE);
  }
  KeyConversion c;
  try {
    c.private_pem = term::openssh_private_key(key.get());
    c.public_openssh = keygen::pub_line(term::openssh_type_name(key.get()), term::openssh_public_blob(key.get()), "");
  } catch (const term::OpenSshKeyError&) {
    fail(PPK_UNSUPPORTED);
  }
  c.key_type = "openssh";
  return c;
}

}  // namespace qv::importers::keyfile
