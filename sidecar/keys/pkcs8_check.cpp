#include "keys/pkcs8_check.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>

namespace qv::term {

namespace {

constexpr std::string_view PKCS8_ENCRYPTED_BEGIN = "-----BEGIN ENCRYPTED PRIVATE KEY-----";

// count: a non-negative integer that fits 64 bits, or none.
std::optional<uint64_t> count(const ASN1_INTEGER* n) {
  uint64_t v = 0;
  if (!n || ASN1_INTEGER_get_uint64(&v, n) != 1) return std::nullopt;
  return v;
}

bool iterations_admissible(const ASN1_INTEGER* iter) {
  auto n = count(iter);
  return n && *n <= MAX_PKCS8_ITERATIONS;
}

template <class T>
struct Unpacked {
  const ASN1_ITEM* item;
  T* v;
  ~Unpacked() {
    if (v) ASN1_item_free(reinterpret_cast<ASN1_VALUE*>(v), item);
  }
};

template <class T>
Unpacked<T> unpack(const ASN1_ITEM* item, const ASN1_TYPE* param) {
  return {item, param ? static_cast<T*>(ASN1_TYPE_unpack_sequence(item, param)) : nullptr};
}

bool scrypt_admissible(const ASN1_TYPE* param) {
  auto s = unpack<SCRYPT_PARAMS>(ASN1_ITEM_rptr(SCRYPT_PARAMS), param);
  if (!s.v) return false;
  auto n = count(s.v->costParameter), r = count(s.v->blockSize), p = count(s.v->parallelizationParameter);
  if (!n || !r || !p || !*n || !*r || !*p) return false;
  // Checked step by step so that no product can wrap.
  return *n <= MAX_PKCS8_SCRYPT_WORK && *r <= MAX_PKCS8_SCRYPT_WORK / *n && *p <= MAX_PKCS8_SCRYPT_WORK / (*n * *r);
}

bool algorithm_admissible(const X509_ALGOR* alg) {
  switch (OBJ_obj2nid(alg->algorithm)) {
    case NID_pbes2: {
      auto pbe2 = unpack<PBE2PARAM>(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter);
      if (!pbe2.v || !pbe2.v->keyfunc) return false;
      const X509_ALGOR* kdf = pbe2.v->keyfunc;
      switch (OBJ_obj2nid(kdf->algorithm)) {
        case NID_id_pbkdf2: {
          auto p = unpack<PBKDF2PARAM>(ASN1_ITEM_rptr(PBKDF2PARAM), kdf->parameter);
          return p.v && iterations_admissible(p.v->iter);
        }
        case NID_id_scrypt: return scrypt_admissible(kdf->parameter);
        default: return false;
      }
    }
    default: {
      // The older single-step schemes (PKCS#5 v1, PKCS#12) all carry a salt and an iteration count.
      auto p = unpack<PBEPARAM>(ASN1_ITEM_rptr(PBEPARAM), alg->parameter);
      return p.v && iterations_admissible(p.v->iter);
    }
  }
}

}  // namespace

bool pkcs8_kdf_admissible(std::string_view text) {
  if (text.find(PKCS8_ENCRYPTED_BEGIN) == std::string_view::npos) return true;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), int(text.size())), BIO_free);
  if (!bio) return false;
  // Every block so marked, in case the one the library reads is not the first.
  bool any = false;
  for (;;) {
    std::unique_ptr<X509_SIG, decltype(&X509_SIG_free)> sig(PEM_read_bio_PKCS8(bio.get(), nullptr, nullptr, nullptr),
                                                           X509_SIG_free);
    if (!sig) break;
    any = true;
    const X509_ALGOR* alg = nullptr;
    X509_SIG_get0(sig.get(), &alg, nullptr);
    if (!alg || !algorithm_admissible(alg)) {
      ERR_clear_error();
      return false;
    }
  }
  ERR_clear_error();
  return any;
}

}  // namespace qv::term
