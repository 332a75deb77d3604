#include "keys/openssh_key.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <vector>

#include "core/random.hpp"

namespace qv::term {

namespace {

struct Writer {
  std::string b;
  void u32(uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(char((v >> s) & 0xff));
  }
  void str(std::string_view s) {
    u32(uint32_t(s.size()));
    b.append(s);
  }
  // mpint: big-endian two's complement, no leading zero bytes except to keep it positive.
  void mpint(const BIGNUM* n) {
    std::string v(size_t(BN_num_bytes(n)), '\0');
    BN_bn2bin(n, reinterpret_cast<unsigned char*>(v.data()));
    if (!v.empty() && (uint8_t(v[0]) & 0x80)) v.insert(v.begin(), '\0');
    str(v);
  }
};

using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;

BnPtr bn_param(EVP_PKEY* k, const char* name, bool required = true) {
  BIGNUM* n = nullptr;
  if (!EVP_PKEY_get_bn_param(k, name, &n) && required) throw OpenSshKeyError("key lacks a component");
  return BnPtr(n, BN_clear_free);
}

std::string octets_param(EVP_PKEY* k, const char* name) {
  size_t len = 0;
  if (!EVP_PKEY_get_octet_string_param(k, name, nullptr, 0, &len)) throw OpenSshKeyError("key lacks a component");
  std::string v(len, '\0');
  if (!EVP_PKEY_get_octet_string_param(k, name, reinterpret_cast<unsigned char*>(v.data()), len, &len))
    throw OpenSshKeyError("key lacks a component");
  v.resize(len);
  return v;
}

std::string curve_of(EVP_PKEY* k) {
  char name[64] = {0};
  size_t len = 0;
  if (!EVP_PKEY_get_utf8_string_param(k, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len))
    throw OpenSshKeyError("unknown curve");
  std::string g = name;
  if (g == "prime256v1" || g == "P-256") return "nistp256";
  if (g == "secp384r1" || g == "P-384") return "nistp384";
  if (g == "secp521r1" || g == "P-521") return "nistp521";
  throw OpenSshKeyError("unsupported curve");
}

enum class Kind { Ed25519, Ecdsa, Rsa };

Kind kind_of(EVP_PKEY* k) {
  if (!k) throw OpenSshKeyError("no key");
  if (EVP_PKEY_is_a(k, "ED25519")) return Kind::Ed25519;
  if (EVP_PKEY_is_a(k, "EC")) return Kind::Ecdsa;
  if (EVP_PKEY_is_a(k, "RSA")) return Kind::Rsa;
  throw OpenSshKeyError("unsupported key type");
}

// The public part of the key, as it appears in both the public blob and the private section.
void public_fields(Writer& w, EVP_PKEY* k, Kind kind) {
  switch (kind) {
    case Kind::Ed25519: {
      std::string pub(32, '\0');
      size_t len = pub.size();
      if (!EVP_PKEY_get_raw_public_key(k, reinterpret_cast<unsigned char*>(pub.data()), &len) || len != 32)
        throw OpenSshKeyError("bad Ed25519 key");
      w.str(pub);
      break;
    }
    case Kind::Ecdsa: {
      std::string curve = curve_of(k);
      w.str(curve);
      // The point in uncompressed form.
      EVP_PKEY_set_utf8_string_param(k, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "uncompressed");
      w.str(octets_param(k, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY));
      break;
    }
    case Kind::Rsa: {
      auto e = bn_param(k, OSSL_PKEY_PARAM_RSA_E);
      auto n = bn_param(k, OSSL_PKEY_PARAM_RSA_N);
      w.mpint(e.get());
      w.mpint(n.get());
      break;
    }
  }
}

}  // namespace

std::string openssh_type_name(EVP_PKEY* pkey) {
  switch (kind_of(pkey)) {
    case Kind::Ed25519:
      return "ssh-ed25519";
    case Kind::Ecdsa:
      return "ecdsa-sha2-" + curve_of(pkey);
    case Kind::Rsa:
      return "ssh-rsa";
  }
  throw OpenSshKeyError("unsupported key type");
}

std::string openssh_public_blob(EVP_PKEY* pkey) {
  Kind kind = kind_of(pkey);
  Writer w;
  w.str(openssh_type_name(pkey));
  public_fields(w, pkey, kind);
  return w.b;
}

std::string openssh_private_key(EVP_PKEY* pkey, const std::string& comment) {
  Kind kind = kind_of(pkey);
  std::string type = openssh_type_name(pkey);
  std::string pub = openssh_public_blob(pkey);

  Writer priv;
  uint32_t check = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&check), sizeof check) != 1) throw OpenSshKeyError("no randomness");
  priv.u32(check);
  priv.u32(check);
  priv.str(type);
  switch (kind) {
    case Kind::Ed25519: {
      std::string seed(32, '\0'), pk(32, '\0');
      size_t sl = 32, pl = 32;
      if (!EVP_PKEY_get_raw_private_key(pkey, reinterpret_cast<unsigned char*>(seed.data()), &sl) || sl != 32)
        throw OpenSshKeyError("no private key");
      if (!EVP_PKEY_get_raw_public_key(pkey, reinterpret_cast<unsigned char*>(pk.data()), &pl) || pl != 32)
        throw OpenSshKeyError("bad Ed25519 key");
      priv.str(pk);
      priv.str(seed + pk);
      OPENSSL_cleanse(seed.data(), seed.size());
      break;
    }
    case Kind::Ecdsa: {
      public_fields(priv, pkey, kind);
      auto d = bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY);
      priv.mpint(d.get());
      break;
    }
    case Kind::Rsa: {
      auto n = bn_param(pkey, OSSL_PKEY_PARAM_RSA_N);
      auto e = bn_param(pkey, OSSL_PKEY_PARAM_RSA_E);
      auto d = bn_param(pkey, OSSL_PKEY_PARAM_RSA_D);
      auto p = bn_param(pkey, OSSL_PKEY_PARAM_RSA_FACTOR1);
      auto q = bn_param(pkey, OSSL_PKEY_PARAM_RSA_FACTOR2);
      auto iqmp = bn_param(pkey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
      priv.mpint(n.get());
      priv.mpint(e.get());
      priv.mpint(d.get());
      priv.mpint(iqmp.get());
      priv.mpint(p.get());
      priv.mpint(q.get());
      break;
    }
  }
  priv.str(comment);
  for (uint8_t pad = 1; priv.b.size() % 8 != 0; ++pad) priv.b.push_back(char(pad));

  Writer file;
  file.b.append("openssh-key-v1", 15);  // with its terminating NUL
  file.str("none");
  file.str("none");
  file.str("");
  file.u32(1);
  file.str(pub);
  file.str(priv.b);
  OPENSSL_cleanse(priv.b.data(), priv.b.size());

  std::string b64 = base64_encode(file.b);
  OPENSSL_cleanse(file.b.data(), file.b.size());
  std::string out = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (size_t i = 0; i < b64.size(); i += 70) out += b64.substr(i, 70) + "\n";
  out += "-----END OPENSSH PRIVATE KEY-----\n";
  OPENSSL_cleanse(b64.data(), b64.size());
  return out;
}

}  // namespace qv::term
