// Blowfish and bcrypt_pbkdf against independent references: the initial state computed again from pi,
// the cipher against OpenSSL's own Blowfish (its legacy provider) and published test vectors, and the
// key derivation against python3-bcrypt's kdf over a table of passphrases, salts, lengths and rounds.
#include "keys/bcrypt_pbkdf.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <memory>

#include "harness/sidecar.hpp"

using namespace qv::term;
using ojson = nlohmann::ordered_json;

namespace {

using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
// The deleter is a function pointer, so each Bn has to be given BN_free when it is made.
Bn bn() { return Bn(BN_new(), BN_free); }

// atan_inv: arctan(1/x) scaled by 2^bits, from its series.
Bn atan_inv(BN_ULONG x, int bits) {
  // term holds 2^bits / x^(2n+1), and part is that divided by 2n+1, subtracted for odd n and added
  // for even n. The integer divisions round down, so term reaches zero and ends the loop; for x =
  // 5 that takes about 7,200 steps. Each step can lose a little in the lowest bits.
  Bn term = bn(), sum = bn(), part = bn();
  BN_one(term.get());
  BN_lshift(term.get(), term.get(), bits);
  BN_div_word(term.get(), x);
  BN_copy(sum.get(), term.get());
  for (BN_ULONG n = 1; !BN_is_zero(term.get()); ++n) {
    BN_div_word(term.get(), x * x);
    BN_copy(part.get(), term.get());
    BN_div_word(part.get(), 2 * n + 1);
    if (n % 2) BN_sub(sum.get(), sum.get(), part.get());
    else BN_add(sum.get(), sum.get(), part.get());
  }
  return sum;
}

std::string hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) out += d[c >> 4], out += d[c & 15];
  return out;
}

std::string random_bytes(size_t n) {
  std::string s(n, '\0');
  EXPECT_EQ(RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), int(n)), 1);
  return s;
}

}  // namespace

TEST(Blowfish, InitialStateIsTheFractionOfPi) {
  // pi = 16 atan(1/5) - 4 atan(1/239) (Machin), with 64 guard bits below the words wanted.
  const int words = int(BLOWFISH_PI_WORDS.size()), bits = words * 32 + 64;
  // 1,042 words of 32 bits are 33,344 bits, so with the guard bits the sum is carried to 33,408.
  // The rounding losses of both series stay far below 2^64 and do not reach the words compared.
  Bn pi = atan_inv(5, bits), other = atan_inv(239, bits);
  BN_mul_word(pi.get(), 16);
  BN_mul_word(other.get(), 4);
  BN_sub(pi.get(), pi.get(), other.get());
  BN_rshift(pi.get(), pi.get(), 64);
  BN_mask_bits(pi.get(), words * 32);  // the fraction: 3 is dropped
  std::string bytes(size_t(words) * 4, '\0');
  // Padding to the full length keeps word 0 at byte 0 even if the number had leading zero bytes.
  // On failure the call returns -1, which the assertion catches.
  ASSERT_EQ(BN_bn2binpad(pi.get(), reinterpret_cast<unsigned char*>(bytes.data()), int(bytes.size())),
            int(bytes.size()));
  for (int i = 0; i < words; ++i) {
    uint32_t w = 0;
    // The bytes are big-endian, so the first byte of each group of four ends up highest.
    for (int b = 0; b < 4; ++b) w = (w << 8) | uint8_t(bytes[size_t(i) * 4 + size_t(b)]);
    ASSERT_EQ(BLOWFISH_PI_WORDS[size_t(i)], w) << "word " << i;
  }
}

TEST(Blowfish, MatchesPublishedVectorsAndOpenSsl) {
  struct Vector {
    uint64_t key, plain, cipher;
  } vectors[] = {
      {0x0000000000000000ull, 0x0000000000000000ull, 0x4EF997456198DD78ull},
      {0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull, 0x51866FD5B85ECB8Aull},
  };
  for (const auto& v : vectors) {
    std::string key;
    // Takes the key from its highest byte down, the order in which the published vectors write it.
    for (int s = 56; s >= 0; s -= 8) key += char((v.key >> s) & 0xff);
    Blowfish bf;
    bf.expand_key(key);
    uint32_t l = uint32_t(v.plain >> 32), r = uint32_t(v.plain);
    bf.encrypt(l, r);
    EXPECT_EQ((uint64_t(l) << 32) | r, v.cipher);
  }

  // OpenSSL keeps its Blowfish in the legacy provider, loaded here into a library context of the
  // test's own: loading (and unloading) providers in the default context would take the default
  // provider away from every later digest of this process.
  std::unique_ptr<OSSL_LIB_CTX, decltype(&OSSL_LIB_CTX_free)> lib(OSSL_LIB_CTX_new(), OSSL_LIB_CTX_free);
  ASSERT_TRUE(lib);
  OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(lib.get(), "legacy");
  OSSL_PROVIDER* deflt = OSSL_PROVIDER_load(lib.get(), "default");
  ASSERT_TRUE(legacy && deflt);
  EVP_CIPHER* bf_ecb = EVP_CIPHER_fetch(lib.get(), "BF-ECB", nullptr);
  ASSERT_TRUE(bf_ecb);
  for (int i = 0; i < 64; ++i) {
    // The lengths run from 1 to 56 bytes and then from 1 to 8 again, so the cyclic reading of
    // short keys is covered as well as long ones.
    std::string key = random_bytes(size_t(1 + i % 56)), block = random_bytes(8);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // EVP_EncryptUpdate may ask for room for the input plus a block less one byte, here 15.
    unsigned char want[16];
    int n = 0;
    // The cipher is set first without a key, then the length, then the key. Given together with
    // the cipher, the key would be read at the cipher's default length instead of its own.
    ASSERT_TRUE(EVP_EncryptInit_ex(ctx.get(), bf_ecb, nullptr, nullptr, nullptr));
    ASSERT_TRUE(EVP_CIPHER_CTX_set_key_length(ctx.get(), int(key.size())));
    ASSERT_TRUE(EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                   nullptr));
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    ASSERT_TRUE(EVP_EncryptUpdate(ctx.get(), want, &n, reinterpret_cast<const unsigned char*>(block.data()), 8));
    ASSERT_EQ(n, 8);
    Blowfish bf;
    bf.expand_key(key);
    // Each byte goes through uint8_t first: where char is signed, a byte such as 0xff would
    // otherwise widen to 0xffffffff and overwrite the other bytes of the word.
    auto word = [&](size_t at) {
      return uint32_t(uint8_t(block[at])) << 24 | uint32_t(uint8_t(block[at + 1])) << 16 |
             uint32_t(uint8_t(block[at + 2])) << 8 | uint8_t(block[at + 3]);
    };
    uint32_t l = word(0), r = word(4);
    bf.encrypt(l, r);
    std::string got;
    // Writes both halves back high byte first, the reverse of word, to match the byte order of
    // OpenSSL's output.
    for (uint32_t w : {l, r})
      for (int s = 24; s >= 0; s -= 8) got += char((w >> s) & 0xff);
    EXPECT_EQ(hex(got), hex(std::string_view(reinterpret_cast<char*>(want), 8))) << "key of " << key.size();
  }
  // A fetched cipher is a counted reference and is released here, before the providers are
  // unloaded; lib frees the context itself when the test ends.
  EVP_CIPHER_free(bf_ecb);
  OSSL_PROVIDER_unload(legacy);
  OSSL_PROVIDER_unload(deflt);
}

TEST(BcryptPbkdf, MatchesPythonBcryptKdf) {
  struct Case {
    std::string pass, salt;
    size_t len;
    uint32_t rounds;
  };
  // The lengths 1, 33 and 97 do not fill whole 32-byte blocks, and 512 needs sixteen of them. The
  // passphrase with zero bytes is built with an explicit length, since a plain literal would end
  // at its first zero.
  std::vector<Case> cases = {
      {"password", "salt", 32, 4},
      {"pw", random_bytes(16), 48, 16},                      // aes256-ctr and -cbc: key and IV
      {"s3nha forte \xc3\xa7\xc3\xa3", random_bytes(16), 64, 16},  // chacha20-poly1305: two keys
      {"pp", random_bytes(16), 44, 3},                       // aes256-gcm
      {"pp", random_bytes(16), 28, 3},                       // aes128-gcm
      {"pp", random_bytes(16), 40, 2},                       // aes192-ctr
      {"x", "y", 1, 1},
      {std::string(200, 'p'), random_bytes(64), 33, 2},
      {std::string("\0a\0", 3), random_bytes(7), 100, 3},
      {random_bytes(40), random_bytes(20), 512, 1},
      {"odd", random_bytes(16), 97, 2},
  };
  // Passphrases and salts travel as hex because random bytes are rarely valid UTF-8, which dump()
  // refuses with an exception. The four values of each entry must keep the order in which the
  // script unpacks them.
  ojson table = ojson::array();
  for (const auto& c : cases) table.push_back({hex(c.pass), hex(c.salt), c.len, c.rounds});
  // ignore_few_rounds silences the warning python3-bcrypt gives for round counts as low as these.
  const char* script =
      "import bcrypt, json, sys\n"
      "cases = json.loads(sys.argv[1])\n"
      "print(json.dumps([bcrypt.kdf(bytes.fromhex(p), bytes.fromhex(s), n, r, ignore_few_rounds=True).hex()\n"
      "                  for p, s, n, r in cases]))\n";
  auto r = qvtest::run_program({"/usr/bin/python3", "-c", script, table.dump()}, {});
  // If Python or its bcrypt module is not there, the test fails here with the program's output; it
  // is not skipped.
  ASSERT_EQ(r.status, 0) << r.out;
  ojson want = ojson::parse(r.out);
  ASSERT_EQ(want.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    std::string got = bcrypt_pbkdf(c.pass, c.salt, c.rounds, c.len);
    EXPECT_EQ(got.size(), c.len);
    EXPECT_EQ(hex(got), want[i].get<std::string>()) << "case " << i;
  }
}

// An empty passphrase is refused like an empty salt. The largest length, 32 * 32 = 1024, must
// still work, and 1025 must not.
TEST(BcryptPbkdf, RefusesWhatItCannotDerive) {
  EXPECT_THROW(bcrypt_pbkdf("pw", "salt", 0, 32), std::invalid_argument);
  EXPECT_THROW(bcrypt_pbkdf("", "salt", 1, 32), std::invalid_argument);
  EXPECT_THROW(bcrypt_pbkdf("pw", "", 1, 32), std::invalid_argument);
  EXPECT_THROW(bcrypt_pbkdf("pw", "salt", 1, 0), std::invalid_argument);
  EXPECT_THROW(bcrypt_pbkdf("pw", "salt", 1, BCRYPT_PBKDF_MAX_OUT + 1), std::invalid_argument);
  EXPECT_EQ(bcrypt_pbkdf("pw", "salt", 1, BCRYPT_PBKDF_MAX_OUT).size(), BCRYPT_PBKDF_MAX_OUT);
  // Keys and salts are read cyclically, which has no meaning when there is no byte to read.
  Blowfish bf;
  EXPECT_THROW(bf.expand_key(""), std::invalid_argument);
  EXPECT_THROW(bf.expand_key_salted("k", ""), std::invalid_argument);
}
