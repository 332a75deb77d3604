// PBKDF2 against the published vectors and against OpenSSL's own derivation.
#include "core/crypto/pbkdf2.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <vector>

#include "core/random.hpp"

using namespace qv;

// The expected values are fixed text, so this test does not depend on OpenSSL's derivation
// agreeing.
TEST(Pbkdf2, PublishedVectors) {
  struct Case {
    Pbkdf2Digest digest;
    std::string password, salt;
    uint32_t iterations;
    size_t len;
    const char* hex;
  };
  using std::string_literals::operator""s;
  // The 25-byte row needs a second, partial SHA-1 block. The s suffix on the row with embedded
  // NULs keeps the whole literal; as plain C strings they would end at "pass" and "sa".
  for (auto& c : std::vector<Case>{
           {Pbkdf2Digest::Sha1, "password", "salt", 1, 20, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
           {Pbkdf2Digest::Sha1, "password", "salt", 2, 20, "ea600e44311f192490414fa62d3027f05da0c066"},
           {Pbkdf2Digest::Sha1, "password", "salt", 4096, 20, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
           {Pbkdf2Digest::Sha1, "passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
            "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
           {Pbkdf2Digest::Sha1, "pass\0word"s, "sa\0lt"s, 4096, 16, "56fa6aa75548099dcc37d7f03425e0c3"},
           {Pbkdf2Digest::Sha256, "password", "salt", 1, 32,
            "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
           {Pbkdf2Digest::Sha256, "password", "salt", 2, 32,
            "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43"},
           {Pbkdf2Digest::Sha256, "password", "salt", 4096, 32,
            "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
       })
    EXPECT_EQ(to_hex(pbkdf2_hmac(c.digest, c.password, c.salt, c.iterations, c.len)), c.hex)
        << c.password << " " << c.iterations;
}

// Lengths around the digest size (one block, a partial second block), passwords around the HMAC block
// size (64 bytes: longer ones are hashed first), empty passwords and salts: the same bytes as OpenSSL.
TEST(Pbkdf2, AgreesWithOpenSslAcrossLengthsAndPasswordSizes) {
  for (auto digest : {Pbkdf2Digest::Sha1, Pbkdf2Digest::Sha256}) {
    const EVP_MD* md = digest == Pbkdf2Digest::Sha256 ? EVP_sha256() : EVP_sha1();
    // With 33 bytes, SHA-256 takes a single byte from its second block and SHA-1 takes 13; with
    // 64, SHA-256 fills two whole blocks and SHA-1 needs four, the last cut to 4 bytes.
    for (size_t pw_len : {0, 1, 63, 64, 65, 200})
      for (size_t salt_len : {0, 8, 16})
        for (size_t len : {1, 20, 32, 33, 64}) {
          std::string pw(pw_len, '\0'), salt(salt_len, '\0');
          // The pattern is repeatable and wraps modulo 256, so longer passwords also hold bytes
          // above 127, and the 200-byte one has a zero byte at index 73 (73 * 7 + 1 = 512).
          for (size_t i = 0; i < pw_len; ++i) pw[i] = char(i * 7 + 1);
          for (size_t i = 0; i < salt_len; ++i) salt[i] = char(i * 13 + 5);
          std::string want(len, '\0');
          // Three iterations run the XOR loop twice. This is an ASSERT because a failed reference
          // call would leave nothing meaningful in want to compare with.
          ASSERT_EQ(PKCS5_PBKDF2_HMAC(pw.data(), int(pw.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                                      int(salt.size()), 3, md, int(len), reinterpret_cast<unsigned char*>(want.data())),
                    1);
          EXPECT_EQ(to_hex(pbkdf2_hmac(digest, pw, salt, 3, len)), to_hex(want))
              << int(digest) << " pw " << pw_len << " salt " << salt_len << " len " << len;
        }
  }
  // Each call breaks one precondition and keeps the other valid, so both halves of the argument
  // check are exercised.
  EXPECT_THROW(pbkdf2_hmac(Pbkdf2Digest::Sha256, "p", "s", 0, 32), std::invalid_argument);
  EXPECT_THROW(pbkdf2_hmac(Pbkdf2Digest::Sha256, "p", "s", 1, 0), std::invalid_argument);
}
