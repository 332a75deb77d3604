// The one-block hash interfaces are OpenSSL's plain functions over a state held by value; their
// EVP replacements allocate on every copy of a state, which is the cost this file exists to avoid.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "core/crypto/pbkdf2.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <stdexcept>

namespace qv {

namespace {

// Sha1 and Sha256 offer the same static interface, so derive is written once and the hash is
// chosen at compile time.
struct Sha1 {
  using Ctx = SHA_CTX;
  static constexpr size_t BLOCK = SHA_CBLOCK, SIZE = SHA_DIGEST_LENGTH;
  static void init(Ctx& c) { SHA1_Init(&c); }
  static void update(Ctx& c, const void* d, size_t n) { SHA1_Update(&c, d, n); }
  static void final(Ctx& c, unsigned char* out) { SHA1_Final(out, &c); }
};

struct Sha256 {
  using Ctx = SHA256_CTX;
  static constexpr size_t BLOCK = SHA256_CBLOCK, SIZE = SHA256_DIGEST_LENGTH;
  static void init(Ctx& c) { SHA256_Init(&c); }
  static void update(Ctx& c, const void* d, size_t n) { SHA256_Update(&c, d, n); }
  static void final(Ctx& c, unsigned char* out) { SHA256_Final(out, &c); }
};

template <typename H>
std::string derive(std::string_view password, std::string_view salt, uint32_t iterations, size_t out_len) {
  using Ctx = typename H::Ctx;
  // The HMAC key block: a password longer than a block is hashed first.
  unsigned char key[H::BLOCK] = {};
  // A 64-byte password is copied as it is, while a 65-byte one becomes its 20- or 32-byte digest.
  // The rest of key stays zero, as HMAC requires.
  if (password.size() > H::BLOCK) {
    Ctx c;
    H::init(c);
    H::update(c, password.data(), password.size());
    H::final(c, key);
  } else {
    std::copy(password.begin(), password.end(), key);
  }
  unsigned char pad[H::BLOCK];
  Ctx inner, outer;
  for (size_t i = 0; i < H::BLOCK; ++i) pad[i] = key[i] ^ 0x36;
  H::init(inner);
  H::update(inner, pad, H::BLOCK);
  for (size_t i = 0; i < H::BLOCK; ++i) pad[i] = key[i] ^ 0x5c;
  H::init(outer);
  H::update(outer, pad, H::BLOCK);

  // hmac(data) = H(outer pad || H(inner pad || data)), from the kept pad states.
  auto hmac = [&](const unsigned char* a, size_t an, const unsigned char* b, size_t bn, unsigned char* out) {
    // Working on copies keeps inner and outer at the point just after their pads, ready for the
    // next call. Input a is fully consumed before out is written, so the two may be the same
    // buffer, as the iteration loop relies on.
    Ctx c = inner;
    H::update(c, a, an);
    if (bn) H::update(c, b, bn);
    unsigned char mid[H::SIZE];
    H::final(c, mid);
    c = outer;
    H::update(c, mid, H::SIZE);
    H::final(c, out);
    OPENSSL_cleanse(mid, sizeof mid);
    OPENSSL_cleanse(&c, sizeof c);
  };

  std::string out(out_len, '\0');
  unsigned char u[H::SIZE], t[H::SIZE];
  // Blocks are numbered from 1. For 25 bytes with SHA-1, block 1 fills offsets 0 to 19 and block 2
  // gives only its first 5 bytes.
  for (uint32_t block = 1, at = 0; at < out_len; ++block, at += uint32_t(H::SIZE)) {
    const unsigned char index[4] = {uint8_t(block >> 24), uint8_t(block >> 16), uint8_t(block >> 8), uint8_t(block)};
    hmac(reinterpret_cast<const unsigned char*>(salt.data()), salt.size(), index, 4, u);
    std::copy(u, u + H::SIZE, t);
    // The salted call above was iteration 1, so counting starts at 1, and a request for one
    // iteration skips this loop.
    for (uint32_t j = 1; j < iterations; ++j) {
      hmac(u, H::SIZE, nullptr, 0, u);
      for (size_t k = 0; k < H::SIZE; ++k) t[k] ^= u[k];
    }
    std::copy(t, t + std::min(H::SIZE, out_len - at), out.begin() + at);
  }
  // A plain memset before return could be optimised away as a dead store; OPENSSL_cleanse is not.
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(pad, sizeof pad);
  OPENSSL_cleanse(&inner, sizeof inner);
  OPENSSL_cleanse(&outer, sizeof outer);
  OPENSSL_cleanse(u, sizeof u);
  OPENSSL_cleanse(t, sizeof t);
  return out;
}

}  // namespace

std::string pbkdf2_hmac(Pbkdf2Digest digest, std::string_view password, std::string_view salt, uint32_t iterations,
                        size_t out_len) {
  // Without this check zero iterations would give the same bytes as one, because derive runs the
  // first HMAC unconditionally.
  if (iterations == 0 || out_len == 0) throw std::invalid_argument("PBKDF2 needs iterations and a length");
  return digest == Pbkdf2Digest::Sha256 ? derive<Sha256>(password, salt, iterations, out_len)
                                        : derive<Sha1>(password, salt, iterations, out_len);
}

}  // namespace qv
