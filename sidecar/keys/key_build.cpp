/*
 * Turns the raw numbers of a private key into an OpenSSL key and reports failures as KeyFileError.
 * For RSA and ECDSA the bytes become BIGNUMs, the values not supplied are computed from them, and
 * a parameter builder passes the whole set to from_params for import; an Ed25519 seed goes to
 * OpenSSL directly. RSA ends with a pair check because its public and private numbers arrive
 * separately, while the other two derive the public part from the private one. The numbers are
 * held by smart pointers, so a failure halfway still frees them.
 */
#include "keys/key_build.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <string>

namespace qv::term {

namespace {

const char* fault_text(KeyFault f) {
  switch (f) {
    case KeyFault::NeedsPassphrase: return "key needs a passphrase";
    case KeyFault::BadPassphrase: return "passphrase does not open the key";
    case KeyFault::Corrupt: return "damaged key file";
    case KeyFault::Unsupported: return "unsupported key file";
  }
  // Reached only for a value outside the enumerators; the switch has no default, so a new KeyFault
  // needs its own case to get its own text.
  return "key file error";
}

}  // namespace

KeyFileError::KeyFileError(KeyFault fault) : std::runtime_error(fault_text(fault)), fault(fault) {}

namespace key_build {

namespace {

// As this does not return, the last branch in ecdsa may leave nid and group_name unset.
[[noreturn]] void fail(KeyFault f) { throw KeyFileError(f); }

struct BnFree {
  // BN_clear_free wipes the number before releasing it, since many of these are private.
  void operator()(BIGNUM* n) const { BN_clear_free(n); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Empty input gives the number zero, not a failure, so callers for whom zero is wrong must test
// for it themselves.
Bn bn_of(std::string_view s) {
  Bn n(BN_bin2bn(reinterpret_cast<const unsigned char*>(s.data()), int(s.size()), nullptr));
  if (!n) fail(KeyFault::Corrupt);
  return n;
}

// from_params: an OpenSSL key of the given type from a parameter builder; refused numbers are a
// corrupt file.
Pkey from_params(const char* type, OSSL_PARAM_BLD* bld) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr),
                                                                 EVP_PKEY_CTX_free);
  EVP_PKEY* pkey = nullptr;
  bool ok = params && ctx && EVP_PKEY_fromdata_init(ctx.get()) > 0 &&
            EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_KEYPAIR, params) > 0;
  // params is a plain pointer, so it is freed before the line that may throw. The new key has its
  // own copy of the values by then.
  OSSL_PARAM_free(params);
  if (!ok || !pkey) fail(KeyFault::Corrupt);
  return Pkey(pkey);
}

using Bld = std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)>;

}  // namespace

// The key stays the caller's; the context takes its own reference.
void check_pair(EVP_PKEY* key) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr),
                                                                 EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_pairwise_check(ctx.get()) != 1) {
    // Clears the thread's OpenSSL error queue, so that a later call does not report this failure
    // as its own.
    ERR_clear_error();
    fail(KeyFault::Corrupt);
  }
}

// The CRT values are d mod (p-1), d mod (q-1) and the inverse of q modulo p. For p = 11, q = 3 and
// d = 7 they are 7, 1 and 4, as 3 * 4 = 12 leaves 1 modulo 11.
Pkey rsa(std::string_view n_, std::string_view e_, std::string_view d_, std::string_view p_, std::string_view q_) {
  Bn e = bn_of(e_), n = bn_of(n_);
  Bn d = bn_of(d_), p = bn_of(p_), q = bn_of(q_);
  if (BN_is_zero(p.get()) || BN_is_zero(q.get())) fail(KeyFault::Corrupt);
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  Bn iqmp(BN_new()), dmp1(BN_new()), dmq1(BN_new()), p1(BN_dup(p.get())), q1(BN_dup(q.get()));
  // The order of the tests counts: a prime of 1 makes p-1 or q-1 zero and must be refused before
  // it is used as a divisor. BN_mod_inverse fails when p and q share a factor, so equal primes are
  // refused too.
  if (!ctx || !iqmp || !dmp1 || !dmq1 || !p1 || !q1 || !BN_sub_word(p1.get(), 1) || !BN_sub_word(q1.get(), 1) ||
      BN_is_zero(p1.get()) || BN_is_zero(q1.get()) || !BN_mod_inverse(iqmp.get(), q.get(), p.get(), ctx.get()) ||
      !BN_mod(dmp1.get(), d.get(), p1.get(), ctx.get()) || !BN_mod(dmq1.get(), d.get(), q1.get(), ctx.get()))
    fail(KeyFault::Corrupt);
  // The builder keeps references to the pushed numbers until from_params converts them, so they
  // must live until that call.
  Bld bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dmp1.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dmq1.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmp.get()))
    fail(KeyFault::Corrupt);
  Pkey key = from_params("RSA", bld.get());
  check_pair(key.get());
  return key;
}

Pkey ed25519(std::string_view seed) {
  // Only the bare seed is accepted; the 64-byte form of seed followed by public key is refused.
  if (seed.size() != 32) fail(KeyFault::Corrupt);
  Pkey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()),
                                      seed.size()));
  if (!k) fail(KeyFault::Corrupt);
  return k;
}

Pkey ecdsa(const std::string& curve, std::string_view scalar_bytes) {
  int nid;
  const char* group_name;
  // nid selects the curve for the computation below and group_name the curve for the import, so
  // both must name the same one.
  if (curve == "nistp256") nid = NID_X9_62_prime256v1, group_name = "P-256";
  else if (curve == "nistp384") nid = NID_secp384r1, group_name = "P-384";
  else if (curve == "nistp521") nid = NID_secp521r1, group_name = "P-521";
  else fail(KeyFault::Unsupported);
  Bn scalar = bn_of(scalar_bytes);
  std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(nid), EC_GROUP_free);
  if (!group) fail(KeyFault::Corrupt);
  // The scalar must lie in 1..order-1; the public point is computed from it.
  const BIGNUM* order = EC_GROUP_get0_order(group.get());
  // A scalar of zero would give the point at infinity, which is no public key.
  if (BN_is_zero(scalar.get()) || BN_is_negative(scalar.get()) || BN_cmp(scalar.get(), order) >= 0) fail(KeyFault::Corrupt);
  std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> point(EC_POINT_new(group.get()), EC_POINT_free);
  // The scalar is passed in the generator's place and the other point is null, so the result is
  // the scalar times the curve's generator.
  if (!point || !EC_POINT_mul(group.get(), point.get(), scalar.get(), nullptr, nullptr, nullptr)) fail(KeyFault::Corrupt);
  // The first call, without a buffer, only asks for the length: one marker byte and two
  // coordinates, so 65 for P-256 and 133 for P-521.
  size_t len = EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, nullptr);
  std::string oct(len, '\0');
  if (!len || !EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED,
                                  reinterpret_cast<unsigned char*>(oct.data()), len, nullptr))
    fail(KeyFault::Corrupt);
  Bld bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group_name, 0) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar.get()) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, oct.data(), oct.size()))
    fail(KeyFault::Corrupt);
  // Needs no check_pair, as the point was just computed from this very scalar.
  return from_params("EC", bld.get());
}

}  // namespace key_build
}  // namespace qv::term
