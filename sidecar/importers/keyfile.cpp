#include "importers/keyfile.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "keys/keygen.hpp"
#include "keys/key_build.hpp"
#include "keys/openssh_container.hpp"
#include "keys/openssh_key.hpp"
#include "keys/pkcs8_check.hpp"

namespace qv::importers::keyfile {

namespace {

constexpr std::string_view PEM_BEGIN = "-----BEGIN ";
constexpr std::string_view PEM_PRIVATE_END = "PRIVATE KEY-----";
constexpr std::string_view OPENSSH_BEGIN = "-----BEGIN OPENSSH PRIVATE KEY-----";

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

using Pkey = term::key_build::Pkey;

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

// openssh_load: an OpenSSH-format key through the one container reader (the passphrase is used only
// when the file is protected); its faults become the codes of this module.
Pkey openssh_load(std::string_view data, const std::string& pass) {
  try {
    return term::OpenSshContainer::parse(data).open(pass);
  } catch (const term::KeyFileError& e) {
    fail(ppk_code(e.fault));
  }
}

// pem_load: a PEM key OpenSSL reads (traditional and PKCS#8 encodings); none when it does not load
// with this passphrase. An encrypted PKCS#8 key whose key derivation costs more than the loader
// allows is "ppk_unsupported" before the passphrase is tried.
Pkey pem_load(std::string_view data, const std::string& pass) {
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
    r.encrypted = d.starts_with(OPENSSH_BEGIN) ? !openssh_load(data, "") : !pem_load(data, "");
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
  std::string pass = passphrase.value_or("");
  Pkey key;
  if (d.starts_with(OPENSSH_BEGIN)) {
    key = openssh_load(data, pass);
  } else {
    key = pem_load(data, "");
    if (!key) {
      if (pass.empty()) fail(PPK_NO_PASSPHRASE);
      key = pem_load(data, pass);
      if (!key) fail(PPK_BAD_PASSPHRASE);
    }
  }
  KeyConversion c;
  try {
    c.private_pem = term::openssh_private_key(key.get());
    c.public_openssh = keygen::pub_line(term::openssh_type_name(key.get()), term::openssh_public_blob(key.get()), "");
  } catch (const term::OpenSshKeyError&) {
    fail(PPK_UNSUPPORTED);
  }
  try {
    term::key_build::check_pair(key.get());
  } catch (const term::KeyFileError& e) {
    fail(ppk_code(e.fault));
  }
  c.key_type = "openssh";
  return c;
}

}  // namespace qv::importers::keyfile
