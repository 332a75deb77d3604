#include "keys/keygen.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <vector>

#include "core/pyrules.hpp"
#include "core/random.hpp"
#include "keys/loader.hpp"
#include "keys/openssh_key.hpp"

namespace qv::keygen {

namespace {

[[noreturn]] void gen_error(const char* code) { throw KeyError(KeyError::Kind::Generation, code); }

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// finish: writes a freshly generated key in the OpenSSH private-key format and reads it back with
// the key loader, so that a stored key is always one the terminals can use.
KeyPair finish(EVP_PKEY* pkey, const std::string& label, const std::string& comment) {
  std::string c = strip(comment).empty() ? label : comment;
  KeyPair kp;
  try {
    kp.private_key = term::openssh_private_key(pkey, c);
    auto key = term::load_pkey(kp.private_key);
    if (!key || !key->valid()) gen_error("key_generation_failed");
    std::string blob = key->public_blob();
    kp.public_line = pub_line(key->type_name(), blob, c);
    kp.fingerprint = term::fingerprint_of_blob(blob);
  } catch (const KeyError& e) {
    if (e.kind == KeyError::Kind::Generation) throw;
    gen_error("key_generation_failed");
  } catch (const std::exception&) {
    gen_error("key_generation_failed");
  }
  return kp;
}

// pem_pass: hands OpenSSL the passphrase, or refuses (never a terminal prompt).
int pem_pass(char* buf, int size, int /*rwflag*/, void* u) {
  const auto* pass = static_cast<const std::string*>(u);
  if (!pass || pass->empty() || int(pass->size()) > size) return -1;
  std::copy(pass->begin(), pass->end(), buf);
  return int(pass->size());
}

// openssl_public_blob: the public blob of a PEM private key read by OpenSSL, or "" when it cannot
// be read. Serves keys that the SSH library loads but cannot export (PKCS#8 Ed25519).
std::string openssl_public_blob(const std::string& pem, const std::string& passphrase) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())), BIO_free);
  if (!bio) return "";
  Pkey pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, pem_pass, const_cast<std::string*>(&passphrase)));
  if (!pkey) return "";
  try {
    return term::openssh_public_blob(pkey.get());
  } catch (const std::exception&) {
    return "";
  }
}

std::vector<std::string> split_ws(std::string_view line) {
  std::vector<std::string> out;
  std::string cur;
  for (char32_t c : to_u32(line)) {
    if (is_unicode_space(c)) {
      if (!cur.empty()) out.push_back(std::move(cur)), cur.clear();
    } else {
      cur += from_u32(std::u32string(1, c));
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

}  // namespace

KeyPair gen_ed25519(const std::string& label, const std::string& comment) {
  Pkey pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!pkey) gen_error("key_generation_failed");
  return finish(pkey.get(), label, comment);
}

KeyPair gen_rsa(const std::string& label, const ojson& bits, const std::string& comment) {
  int64_t n = to_int(bits).value_or(RSA_DEFAULT_BITS);
  if (n < RSA_MIN_BITS) gen_error("rsa_bits_too_small");
  if (n > RSA_MAX_BITS) gen_error("rsa_bits_too_large");
  Pkey pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(n)));
  if (!pkey) gen_error("key_generation_failed");
  return finish(pkey.get(), label, comment);
}

KeyPair generate(const ojson& key_type, const std::string& label, const ojson& bits, const std::string& comment) {
  std::string t = key_type.is_string() ? lower(key_type.get<std::string>()) : "";
  if (t == "ed25519") return gen_ed25519(label, comment);
  if (t == "rsa") return gen_rsa(label, bits, comment);
  gen_error("unsupported_key_type");
}

Described describe(const std::string& private_key, const std::string& passphrase) {
  if (private_key.empty()) throw KeyError(KeyError::Kind::Invalid, "invalid_key");
  std::optional<std::string> pass;
  if (!passphrase.empty()) pass = passphrase;
  auto key = term::load_pkey(private_key, pass);
  if (!key || !key->valid()) throw KeyError(KeyError::Kind::Invalid, "invalid_key");
  Described d;
  std::string type_name;
  try {
    d.blob = key->public_blob();
    type_name = key->type_name();
  } catch (const std::exception&) {
    d.blob = openssl_public_blob(private_key, passphrase);
    if (d.blob.empty()) throw KeyError(KeyError::Kind::Invalid, "invalid_key");
    type_name = key->type_name();
  }
  d.public_line = pub_line(type_name, d.blob, "");
  d.fingerprint = term::fingerprint_of_blob(d.blob);
  return d;
}

std::string pub_line(std::string_view type_name, std::string_view blob, std::string_view comment) {
  std::string line = std::string(type_name) + " " + base64_encode(blob);
  std::string c = strip(comment);
  if (!c.empty()) line += " " + c;
  return line;
}

bool public_line_blob(std::string_view line, std::string& blob) {
  auto parts = split_ws(line);
  if (parts.size() < 2) return false;
  return base64_decode_lenient(parts[1], blob);
}

std::string key_type_of_line(std::string_view line) {
  auto parts = split_ws(line);
  if (parts.empty()) return "?";
  const std::string& t = parts[0];
  if (t.rfind("ecdsa-", 0) == 0) return "ecdsa";
  if (t == "ssh-ed25519") return "ed25519";
  if (t == "ssh-rsa") return "rsa";
  if (t == "ssh-dss") return "dsa";
  return t;
}

ojson key_record(const ojson& key) {
  auto get_text = [&](const char* k) -> std::string {
    if (!key.is_object() || !key.contains(k) || !key[k].is_string()) return "";
    return key[k].get<std::string>();
  };
  std::string line = get_text("public_key");
  std::string blob, fp;
  if (public_line_blob(line, blob)) fp = term::fingerprint_of_blob(blob);
  ojson r = ojson::object();
  r["id"] = key.is_object() && key.contains("id") ? key["id"] : ojson(nullptr);
  r["label"] = get_text("label");
  r["public_key"] = line;
  r["fingerprint"] = fp;
  r["type"] = key_type_of_line(line);
  return r;
}

}  // namespace qv::keygen
