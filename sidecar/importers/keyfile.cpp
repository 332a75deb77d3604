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
#include "importers/key_build.hpp"
#include "keygen.hpp"
#include "term/hostkeys.hpp"
#include "term/openssh_key.hpp"
#include "term/pkcs8_check.hpp"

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

using Pkey = key_build::Pkey;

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

// Openssh: an OpenSSH-format key file read without its passphrase: the key when the file is not
// encrypted, else none.
struct Openssh {
  bool encrypted = false;
  Pkey key;
};

// read_openssh: the OpenSSH private-key format ("openssh-key-v1"): one key, Ed25519, ECDSA or RSA.
// None of its fields is trusted: a damaged file throws PpkError "ppk_corrupt", a key of another type
// "ppk_unsupported".
Openssh read_openssh(std::string_view text) {
  auto b = text.find(OPENSSH_BEGIN), e = text.find(OPENSSH_END);
  if (b == std::string::npos || e == std::string::npos || e < b) fail(PPK_CORRUPT);
  std::string body, blob;
  for (char c : text.substr(b + OPENSSH_BEGIN.size(), e - b - OPENSSH_BEGIN.size()))
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') body += c;
  if (!base64_decode(body, blob)) fail(PPK_CORRUPT);
  std::string_view v(blob);
  size_t pos = 0;
  auto u32 = [&]() {
    if (v.size() - pos < 4) fail(PPK_CORRUPT);
    uint32_t n = uint32_t(uint8_t(v[pos])) << 24 | uint32_t(uint8_t(v[pos + 1])) << 16 |
                 uint32_t(uint8_t(v[pos + 2])) << 8 | uint32_t(uint8_t(v[pos + 3]));
    pos += 4;
    return n;
  };
  auto str = [&]() {
    uint32_t n = u32();
    if (v.size() - pos < n) fail(PPK_CORRUPT);
    auto s = v.substr(pos, n);
    pos += n;
    return s;
  };
  constexpr std::string_view magic("openssh-key-v1\0", 15);
  if (!v.starts_with(magic)) fail(PPK_CORRUPT);
  pos = magic.size();
  Openssh out;
  if (str() != "none") {
    out.encrypted = true;
    OPENSSL_cleanse(blob.data(), blob.size());
    return out;
  }
  str(), str();
  if (u32() != 1) fail(PPK_UNSUPPORTED);
  str();
  std::string_view priv = str();
  v = priv, pos = 0;
  if (u32() != u32()) fail(PPK_CORRUPT);
  std::string type(str());
  try {
    if (type == "ssh-ed25519") {
      str();
      auto sk = str();
      if (sk.size() != 64) fail(PPK_CORRUPT);
      out.key = key_build::ed25519(sk.substr(0, 32));
    } else if (type.starts_with("ecdsa-sha2-")) {
      std::string curve(str());
      str();
      out.key = key_build::ecdsa(curve, str());
    } else if (type == "ssh-rsa") {
      auto n = str(), e2 = str(), d = str();
      str();  // q^-1 mod p, computed again from the primes
      auto p = str(), q = str();
      out.key = key_build::rsa(n, e2, d, p, q);
    } else {
      fail(PPK_UNSUPPORTED);
    }
  } catch (...) {
    OPENSSL_cleanse(blob.data(), blob.size());
    throw;
  }
  OPENSSL_cleanse(blob.data(), blob.size());
  return out;
}

// openssh_load: an OpenSSH-format key. Unencrypted files are read here; encrypted ones are opened
// by the SSH library with the passphrase and handed over through its unencrypted export (the
// OpenSSH format for Ed25519, PEM for ECDSA; a key it cannot export is "ppk_unsupported"). None
// when the key does not open with this passphrase.
Pkey openssh_load(std::string_view data, const std::string& pass) {
  Openssh file;
  try {
    file = read_openssh(data);
  } catch (const PpkError& e) {
    if (e.code == PPK_UNSUPPORTED) throw;
    return nullptr;
  }
  if (!file.encrypted) return std::move(file.key);
  if (pass.empty()) return nullptr;
  std::optional<term::SshKey> key;
  try {
    key = term::load_pkey(std::string(data), pass);
  } catch (const RpcError&) {
    return nullptr;
  }
  if (!key) return nullptr;
  char* b64 = nullptr;
  if (ssh_pki_export_privkey_base64(key->raw(), nullptr, nullptr, nullptr, &b64) != SSH_OK || !b64) fail(PPK_UNSUPPORTED);
  std::string text(b64);
  OPENSSL_cleanse(b64, text.size());
  ssh_string_free_char(b64);
  Pkey out;
  if (text.find(OPENSSH_BEGIN) != std::string::npos) {
    Openssh plain = read_openssh(text);
    out = std::move(plain.key);
  } else {
    out = openssl_load(text, "");
  }
  OPENSSL_cleanse(text.data(), text.size());
  if (!out) fail(PPK_UNSUPPORTED);
  return out;
}

// pem_load: an OpenSSH-format key or any PEM key OpenSSL reads; an encrypted PKCS#8 key whose key
// derivation costs more than the loader allows is "ppk_unsupported" before the passphrase is tried.
Pkey pem_load(std::string_view data, const std::string& pass) {
  if (skip_space(data).starts_with(OPENSSH_BEGIN)) return openssh_load(data, pass);
  if (!pass.empty() && !term::pkcs8_kdf_admissible(data)) fail(PPK_UNSUPPORTED);
  return openssl_load(data, pass);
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
  } catch (const PpkError& e) {
    // A key that loads but is of a type this system cannot store is not a protected one.
    r.encrypted = e.code != PPK_UNSUPPORTED;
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
  key_build::check_pair(key.get());
  c.key_type = "openssh";
  return c;
}

}  // namespace qv::importers::keyfile
