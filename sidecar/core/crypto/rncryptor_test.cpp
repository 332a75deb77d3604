/*
 * Checks the session cipher from the outside in: fixed vectors and a second implementation first,
 * then sizes, IVs, refusals and sharing between threads. The vector tests read text files under
 * the harness source folder, turn their hex fields into raw bytes and compare whole blobs. The
 * failure tests build or alter blobs at known byte positions and compare both the error kind and
 * its message through expect_fail. Several tests share one pair of ciphers, so that keys derived
 * by one are still cached for the next.
 */
#include "core/crypto/rncryptor.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "core/pyrules.hpp"
#include "core/random.hpp"
#include "harness/paths.hpp"
#include "core/spawn.hpp"

namespace qv {
namespace {

std::string data_path(const std::string& name) { return harness::source_dir() + "/tests/data/" + name; }

// White space is dropped first, so grouped hex such as "0a ff" gives the two bytes 0x0a and 0xff.
// A single digit left at the end is ignored.
std::string unhex(std::string_view h) {
  std::string clean, out;
  for (char c : h)
    if (!isspace(uint8_t(c))) clean += c;
  for (size_t i = 0; i + 1 < clean.size(); i += 2) out += char(std::stoi(clean.substr(i, 2), nullptr, 16));
  return out;
}

using Record = std::map<std::string, std::string>;

// The published vector file: "#### FILE: ...vectors/v3/<kind>" sections of "key: value" records.
std::map<std::string, std::vector<Record>> load_vectors() {
  std::ifstream in(data_path("rncryptor-v3-vectors.txt"));
  std::map<std::string, std::vector<Record>> out;
  std::string line, kind;
  Record cur;
  // Stores the record read so far under the current kind. Empty records are not stored, so several
  // blank or comment lines in a row add nothing, and neither do lines before the first section.
  auto flush = [&] {
    if (!cur.empty() && !kind.empty()) out[kind].push_back(cur);
    cur.clear();
  };
  while (std::getline(in, line)) {
    // This test must come before the one for '#', because a section line starts with '#' too and
    // would be taken for a comment. The kind is what follows the last slash: "vectors/v3/kdf"
    // gives "kdf".
    if (line.rfind("#### FILE:", 0) == 0) {
      flush();
      kind = line.substr(line.rfind('/') + 1);
      continue;
    }
    if (line.empty() || line[0] == '#') {
      flush();
      continue;
    }
    // The first colon splits the line, so a value may hold further colons.
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    size_t b = value.find_first_not_of(" \t");
    // A key with nothing after its colon is kept with an empty value, which is how an empty
    // plaintext reaches the tests.
    cur[line.substr(0, colon)] = b == std::string::npos ? "" : value.substr(b);
  }
  // The last record may end at the end of the file with no blank line after it.
  flush();
  return out;
}

// The counts are asserted first because a missing or unreadable file gives an empty map, and the
// loops below would then pass without checking anything.
TEST(RNCryptorVectors, PublishedV3VectorsAllPass) {
  auto vectors = load_vectors();
  ASSERT_EQ(vectors["kdf"].size(), 6u);
  ASSERT_EQ(vectors["key"].size(), 4u);
  ASSERT_EQ(vectors["password"].size(), 6u);
  for (auto& r : vectors["kdf"]) {
    // No salts are set here: derive_key takes its salt as an argument and needs just the password
    // from the instance.
    RNCryptor c;
    c.set_password(r["password"]);
    // The expected key goes through unhex and to_hex so that spacing and letter case in the file
    // do not matter.
    EXPECT_EQ(to_hex(c.derive_key(3, unhex(r["salt_hex"]))), to_hex(unhex(r["key_hex"]))) << r["title"];
  }
  for (auto& r : vectors["key"]) {
    std::string enc = unhex(r["enc_key_hex"]), mac = unhex(r["hmac_key_hex"]), plain = unhex(r["plaintext_hex"]);
    std::string want = unhex(r["ciphertext_hex"]);
    // The length is given because the second byte is zero; without it the string would end after
    // 0x03. A blob sealed with given keys names no salts, so its header is these 2 bytes, and
    // open_with_keys is told so below.
    std::string header("\x03\x00", 2);
    EXPECT_EQ(to_hex(RNCryptor::seal_with_keys(header, unhex(r["iv_hex"]), enc, mac, RNCryptor::pre_encrypt_data(plain))),
              to_hex(want))
        << r["title"];
    EXPECT_EQ(to_hex(RNCryptor::open_with_keys(want, 2, enc, mac)), to_hex(plain)) << r["title"];
  }
  for (auto& r : vectors["password"]) {
    RNCryptor c(r["password"], unhex(r["enc_salt_hex"]), unhex(r["hmac_salt_hex"]));
    std::string plain = unhex(r["plaintext_hex"]), want = unhex(r["ciphertext_hex"]);
    // The IV comes from the vector, since a fresh one would make the blob differ on each run and
    // rule out an exact comparison.
    EXPECT_EQ(c.encrypt_with_iv(plain, unhex(r["iv_hex"])), base64_encode(want)) << r["title"];
    // A cipher without salts of its own opens with the blob's salts.
    RNCryptor open_any;
    open_any.set_password(r["password"]);
    EXPECT_EQ(to_hex(open_any.decrypt_bytes(base64_encode(want))), to_hex(plain)) << r["title"];
  }
}

struct V4Fixture {
  std::string password, esalt, hsalt, iv, plain, blob;
};

std::vector<V4Fixture> load_v4() {
  std::ifstream in(data_path("rncryptor-v4-fixture.txt"));
  std::vector<V4Fixture> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string part;
    while (std::getline(ss, part, '|')) f.push_back(part);
    // A record of five fields has no plaintext field. An empty one is put in before the blob, so
    // that f[4] is the plaintext and f[5] the blob in both forms.
    if (f.size() == 5) f.insert(f.begin() + 4, "");
    out.push_back({f[0], unhex(f[1]), unhex(f[2]), unhex(f[3]), unhex(f[4]), f[5]});
  }
  return out;
}

TEST(RNCryptorVectors, IndependentV4BlobsOpenAndOursOpenThere) {
  auto fixtures = load_v4();
  ASSERT_EQ(fixtures.size(), 3u);
  for (auto& f : fixtures) {
    RNCryptor c(f.password, f.esalt, f.hsalt);
    EXPECT_EQ(c.write_version(), 4);
    EXPECT_EQ(c.decrypt(f.blob), f.plain);
    EXPECT_EQ(c.encrypt_with_iv(f.plain, f.iv), f.blob);  // byte-exact
    // This blob has a fresh IV, so it cannot be compared with the fixture. The Python script opens
    // it instead, which shows that new blobs can be read outside this code.
    std::string ours = c.encrypt(f.plain);
    auto r = run_capture({"python3", data_path("rncryptor_ref.py"), "open", f.password, ours}, 60000);
    ASSERT_EQ(r.status, 0) << r.err;
    // The script's output is compared as hex, so the plaintext needs no quoting and strip can
    // remove the line end without touching its content.
    EXPECT_EQ(strip(r.out), to_hex(f.plain));
  }
}

// The salt lengths choose the version written: 8 bytes give version 3, 16 bytes give version 4.
struct Ciphers {
  RNCryptor v3{"secret", std::string(8, '\x11'), std::string(8, '\x22')};
  RNCryptor v4{"secret", std::string(16, '\x33'), std::string(16, '\x44')};
};
// One static pair serves several tests, because each key costs 10,000 or 600,000 PBKDF2 rounds on
// first use. Tests must not change the password or salts here, since later tests would see the
// change.
Ciphers& ciphers() {
  static Ciphers c;
  return c;
}

TEST(RNCryptor, SizesRoundTripsAndFreshIvs) {
  auto& c = ciphers();
  struct Case {
    const RNCryptor* c;
    std::string plain;
    // The expected size is 2 bytes of version and options, two salts, 16 of IV, the ciphertext and
    // 32 of HMAC. An empty text still fills one padding block, so version 3 gives 2 + 16 + 16 + 16
    // + 32 = 82 and version 4 gives 98. A text of 16 bytes gets a whole block of padding, which
    // adds 16 more.
    size_t bytes;
  } cases[] = {{&c.v3, "", 82}, {&c.v4, "", 98}, {&c.v3, std::string(16, 'x'), 98}, {&c.v4, std::string(16, 'x'), 114}};
  for (auto& k : cases) {
    std::string blob = k.c->encrypt(k.plain), raw;
    ASSERT_TRUE(base64_decode(blob, raw));
    EXPECT_EQ(raw.size(), k.bytes);
    EXPECT_EQ(k.c->decrypt(blob), k.plain);
  }
  // Base64 writes 4 characters for each started group of 3 bytes: 82 bytes make 28 groups and 112
  // characters, 98 bytes make 33 groups and 132.
  EXPECT_EQ(c.v3.encrypt("").size(), 112u);
  EXPECT_EQ(c.v4.encrypt("").size(), 132u);
  std::string a = c.v4.encrypt("olá"), b = c.v4.encrypt("olá");
  // Equal texts must give different blobs, because each call takes a new IV.
  EXPECT_NE(a, b);
  EXPECT_EQ(c.v4.decrypt(a), "olá");
  EXPECT_EQ(c.v4.decrypt(b), "olá");
  EXPECT_EQ(c.v3.write_version(), 3);
}

// IVs come from per-thread batches: none is handed out twice, across batches, threads, and a fork
// (the child must not take the IVs its parent's batch still holds).
TEST(RNCryptor, IvsNeverRepeatAcrossBatchesThreadsAndForks) {
  std::set<std::string> seen;
  // Counts every IV taken, while the set keeps distinct ones. A repeat therefore shows as a set
  // smaller than this count.
  size_t drawn = 0;
  auto take = [&](const std::string& iv) {
    EXPECT_EQ(iv.size(), 16u);
    seen.insert(iv);
    ++drawn;
  };
  for (int i = 0; i < 600; ++i) take(RNCryptor::initialization_vector());
  // Each thread fills its own vector and the results are merged after the joins, since take
  // changes the set and the counter without a lock.
  std::vector<std::string> other[2];
  std::thread t0([&] { for (int i = 0; i < 300; ++i) other[0].push_back(RNCryptor::initialization_vector()); });
  std::thread t1([&] { for (int i = 0; i < 300; ++i) other[1].push_back(RNCryptor::initialization_vector()); });
  t0.join();
  t1.join();
  for (const auto& ivs : other)
    for (const auto& iv : ivs) take(iv);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The child starts with a copy of this thread's memory, including any IVs still waiting in its
  // batch.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child leaves through _exit right after writing, so it runs no exit handlers and no
    // further tests, and does not flush output buffers copied from the parent.
    std::string iv = RNCryptor::initialization_vector();
    ssize_t n = ::write(fds[1], iv.data(), iv.size());
    ::_exit(n == 16 ? 0 : 1);
  }
  char child[16];
  ASSERT_EQ(::read(fds[0], child, sizeof child), 16);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(fds[0]);
  ::close(fds[1]);
  take(std::string(child, sizeof child));
  // The parent draws once more after the fork. If the child had used its copied batch, its IV
  // would equal this one, and the set would hold 1201 values for 1202 draws.
  take(RNCryptor::initialization_vector());
  EXPECT_EQ(seen.size(), drawn);
}

// Runs fn and expects a CryptorException with exactly this kind and message. An exception of
// another type is not caught here and reaches the test framework; what names the case in the
// output.
void expect_fail(const std::function<void()>& fn, CryptorError kind, const std::string& msg, const std::string& what) {
  try {
    fn();
    ADD_FAILURE() << what << ": no failure";
  } catch (const CryptorException& e) {
    EXPECT_EQ(int(e.kind), int(kind)) << what << ": " << e.what();
    EXPECT_EQ(std::string(e.what()), msg) << what;
  }
}

TEST(RNCryptor, SealingRefusesWrongSalts) {
  // No version has 12-byte salts, so the encryption salt is refused by its length.
  RNCryptor twelve("p", std::string(12, 'a'), std::string(12, 'b'));
  expect_fail([&] { twelve.encrypt("x"); }, CryptorError::UnexpectedSaltSize, "Unexpected salt size: 12", "12");
  // The version follows from the encryption salt alone: 16 bytes mean version 4, and the 8-byte
  // HMAC salt then does not fit. An unset salt, as in the next case, is reported as length 0.
  RNCryptor mixed("p", std::string(16, 'a'), std::string(8, 'b'));
  expect_fail([&] { mixed.encrypt("x"); }, CryptorError::SaltSizeMismatch, "v4 requires 16-byte salts!", "mixed");
  RNCryptor none;
  none.set_password("p");
  expect_fail([&] { none.encrypt("x"); }, CryptorError::UnexpectedSaltSize, "Unexpected salt size: 0", "unset");
}

// An authentic blob over arbitrary body bytes: the HMAC of the body appended.
std::string with_mac(const std::string& body, const std::string& mac_key) {
  unsigned char out[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), mac_key.data(), int(mac_key.size()), reinterpret_cast<const unsigned char*>(body.data()),
       body.size(), out, &len);
  return base64_encode(body + std::string(reinterpret_cast<char*>(out), len));
}

TEST(RNCryptor, TamperedBlobsFailWithTheirKind) {
  auto& c = ciphers();
  std::string blob = c.v3.encrypt("some secret text"), raw;
  ASSERT_TRUE(base64_decode(blob, raw));
  // Flips the lowest bit of one byte. The text is 16 bytes long, so the raw blob has 98: version
  // at 0, options at 1, encryption salt 2 to 9, HMAC salt 10 to 17, IV 18 to 33, ciphertext 34 to
  // 65 and HMAC 66 to 97. The positions used below each fall in the part their case names.
  auto mutate = [&](size_t at) {
    std::string r = raw;
    r[at] = char(r[at] ^ 0x01);
    return base64_encode(r);
  };
  // The cases also fix the order of the checks. A changed salt is reported as BadSalt although the
  // HMAC no longer matches either. The shortest version 3 blob is 66 bytes, so 65 is too short,
  // while the blob cut to 97 bytes passes the length check and fails on its HMAC.
  struct Case {
    std::string what, blob;
    CryptorError kind;
    std::string msg;
  } cases[] = {
      {"version 1", [&] { std::string r = raw; r[0] = 1; return base64_encode(r); }(), CryptorError::UnsupportedVersion,
       "Unsupported blob version: 1"},
      {"version 5", [&] { std::string r = raw; r[0] = 5; return base64_encode(r); }(), CryptorError::UnsupportedVersion,
       "Unsupported blob version: 5"},
      {"version 4 layout of a v3 blob", [&] { std::string r = raw; r[0] = 4; return base64_encode(r); }(),
       CryptorError::BadSalt, "Bad encryption salt or hmac salt!"},
      {"options", mutate(1), CryptorError::BadData, "Bad data!"},
      {"encryption salt", mutate(3), CryptorError::BadSalt, "Bad encryption salt or hmac salt!"},
      {"hmac salt", mutate(12), CryptorError::BadSalt, "Bad encryption salt or hmac salt!"},
      {"iv", mutate(20), CryptorError::BadData, "Bad data!"},
      {"ciphertext", mutate(40), CryptorError::BadData, "Bad data!"},
      {"hmac", mutate(raw.size() - 1), CryptorError::BadData, "Bad data!"},
      {"truncated to 65 bytes", base64_encode(raw.substr(0, 65)), CryptorError::TooShort, "Cipher text too short!"},
      {"truncated by one byte", base64_encode(raw.substr(0, raw.size() - 1)), CryptorError::BadData, "Bad data!"},
      {"one byte", base64_encode(raw.substr(0, 1)), CryptorError::TooShort, "Cipher text too short!"},
      {"empty", "", CryptorError::TooShort, "Cipher text too short!"},
      {"five characters", "AAAAA", CryptorError::DecodeFailed, "Can not decode cipher text!"},
      {"bad padding", blob.substr(0, blob.size() - 1), CryptorError::DecodeFailed, "Can not decode cipher text!"},
      {"garbage", "!!!!", CryptorError::TooShort, "Cipher text too short!"},
  };
  // The "garbage" case ends as too short and not as undecodable, because characters outside the
  // Base64 alphabet are skipped and nothing is left.
  for (auto& k : cases) expect_fail([&] { c.v3.decrypt(k.blob); }, k.kind, k.msg, k.what);
  // One byte below the 82 that version 4 needs without ciphertext. The fill byte 4 also makes the
  // first byte name version 4.
  std::string v4raw(81, '\x04');
  expect_fail([&] { c.v4.decrypt(base64_encode(v4raw)); }, CryptorError::TooShort, "Cipher text too short!", "v4 81");
  // Line breaks and spaces inside the Base64 text are skipped.
  std::string wrapped = blob.substr(0, 20) + "\n" + blob.substr(20, 30) + " \r\n" + blob.substr(50);
  EXPECT_EQ(c.v3.decrypt(wrapped), "some secret text");
}

TEST(RNCryptor, WrongPasswordSaltsAndVersionsAcrossCiphers) {
  auto& c = ciphers();
  std::string v3blob = c.v3.encrypt("hello");
  // The password differs in one capital letter and the salts are the same, so the salt check
  // passes and the HMAC is what fails.
  RNCryptor wrong("Secret", std::string(8, '\x11'), std::string(8, '\x22'));
  expect_fail([&] { wrong.decrypt(v3blob); }, CryptorError::BadData, "Bad data!", "wrong password");
  expect_fail([&] { c.v4.decrypt(v3blob); }, CryptorError::BadSalt, "Bad encryption salt or hmac salt!", "v4 salts");
  // A version 2 blob in the version 3 layout opens.
  std::string raw;
  ASSERT_TRUE(base64_decode(v3blob, raw));
  raw[0] = 2;
  std::string body = raw.substr(0, raw.size() - 32);
  // The blob is sealed again with keys derived for version 2, because the version byte is covered
  // by the HMAC and changing it alone would give BadData. The first 18 bytes are the header (2 + 8
  // + 8) and the next 16 the IV.
  std::string v2 = RNCryptor::seal_with_keys(body.substr(0, 18), body.substr(18, 16), c.v3.derive_key(2, raw.substr(2, 8)),
                                             c.v3.derive_key(2, raw.substr(10, 8)),
                                             c.v3.pre_encrypt_data("hello"));
  EXPECT_EQ(c.v3.decrypt(base64_encode(v2)), "hello");
}

TEST(RNCryptor, AuthenticBadPaddingAndBadUtf8) {
  auto& c = ciphers();
  std::string es(8, '\x11'), hs(8, '\x22'), iv(16, '\x05');
  std::string header = std::string("\x03\x01", 2) + es + hs;
  // Takes the padded text as it is, without pre_encrypt_data, so that wrong padding can be sealed
  // under a correct HMAC and get past the earlier checks.
  auto sealed = [&](std::string padded) {
    return base64_encode(RNCryptor::seal_with_keys(header, iv, c.v3.derive_key(3, es), c.v3.derive_key(3, hs), padded));
  };
  // The last byte tells the padding length, which must be 1 to 16, so 0x00 and 0x11 (17) are
  // refused. In the uneven case it says 3, but the three last bytes are 2, 3, 3. The UTF-8 case
  // has correct padding of 14 bytes and leaves 0xff 0xfe.
  struct Case {
    std::string what, padded;
    CryptorError kind;
    std::string msg;
  } cases[] = {
      {"ends in 0x00", std::string(15, 'a') + '\x00', CryptorError::BadPadding, "Invalid PKCS#7 padding!"},
      {"ends in 0x11", std::string(15, 'a') + '\x11', CryptorError::BadPadding, "Invalid PKCS#7 padding!"},
      {"uneven pad bytes", std::string(13, 'a') + "\x02\x03\x03", CryptorError::BadPadding, "Invalid PKCS#7 padding!"},
      {"not UTF-8", std::string("\xff\xfe") + std::string(14, '\x0e'), CryptorError::BadUtf8,
       "Plaintext is not valid UTF-8!"},
      {"not whole blocks", std::string(15, 'a'), CryptorError::BadCipherText, "Bad cipher text!"},
  };
  for (auto& k : cases) {
    if (k.padded.size() % 16) {
      // Authentic bytes that are not whole blocks never reach the block cipher.
      std::string body = header + iv + k.padded;
      // The 15 bytes are placed in the blob as its ciphertext, with a matching HMAC, so it is
      // their length that fails.
      expect_fail([&] { c.v3.decrypt(with_mac(body, c.v3.derive_key(3, hs))); }, k.kind, k.msg, k.what);
      continue;
    }
    expect_fail([&] { c.v3.decrypt(sealed(k.padded)); }, k.kind, k.msg, k.what);
  }
  // The shortest acceptable blob (no ciphertext at all) is authentic but has no padding.
  expect_fail([&] { c.v3.decrypt(with_mac(header + iv, c.v3.derive_key(3, hs))); }, CryptorError::BadPadding,
              "Invalid PKCS#7 padding!", "empty ciphertext");
}

TEST(RNCryptor, KeyCacheIsSharedSafelyAcrossThreads) {
  // A cipher of its own, because this test changes the password at the end.
  RNCryptor c("pw", std::string(8, '\x01'), std::string(8, '\x02'));
  std::string blob = c.encrypt("shared");
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      // Each of the 8 threads counts 20 rounds, which makes 160. Every round seals and opens a new
      // text and also opens the shared blob, so the threads look up the same cached keys at the
      // same time.
      for (int j = 0; j < 20; ++j)
        if (c.decrypt(c.encrypt("t" + std::to_string(j))) == "t" + std::to_string(j) && c.decrypt(blob) == "shared") ++ok;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 160);
  std::string k1 = c.encryption_key();
  // The password changes after the threads are joined, as it must not be set while others use the
  // instance. The salts stay the same, so a key left in the cache would come back equal to k1.
  c.set_password("other");
  EXPECT_NE(c.encryption_key(), k1);  // a new password empties the cache
}

}  // namespace
}  // namespace qv
