// The offline proof files: sentinel header parsing, the password check, account.json.
#include "app/offline.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/app_home_testing.hpp"
#include "app/appenv.hpp"
#include "core/crypto/rncryptor.hpp"
#include "core/exceptions.hpp"
#include "core/files.hpp"
#include "core/random.hpp"

namespace qv {
namespace {

// Turns the outcome into a string so that one comparison checks both the exception type and, for
// cipher errors, the message. An exception of another type escapes and fails the test.
std::string verify_failure(const std::string& password) {
  try {
    offline::verify_offline(password);
  } catch (const CryptorException& e) {
    return std::string("cryptor: ") + e.what();
  } catch (const offline::OfflineFileError&) {
    return "file";
  } catch (const offline::SentinelDecodeError&) {
    return "decode";
  }
  return "opened";
}

// Encodes raw header bytes as Base64, so hand-built sentinels pass the decoding step and reach the
// header checks.
void put_sentinel(const std::string& raw_bytes) { write_small_file(app_dir() / "sentinel", base64_encode(raw_bytes)); }

TEST(Offline, SentinelHeaderAndPassword) {
  AppHome h;
  if (!h.ours()) GTEST_SKIP() << "app folder already resolved in this process";
  EXPECT_FALSE(offline::sentinel_exists());
  EXPECT_EQ(verify_failure("pw"), "file");

  // Eight-byte salts make the cipher write version 3, which the first decoded byte confirms below.
  RNCryptor v3("right-pass", std::string(8, 'e'), std::string(8, 'h'));
  offline::write_sentinel(v3);
  EXPECT_TRUE(offline::sentinel_exists());
  struct stat st{};
  ASSERT_EQ(::stat((app_dir() / "sentinel").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string blob = *read_file(app_dir() / "sentinel");
  std::string raw;
  ASSERT_TRUE(base64_decode(blob, raw));
  EXPECT_EQ(raw[0], 3);
  // Base64 turns each started group of 3 bytes into 4 characters: 32 bytes make 11 groups, hence
  // 44.
  EXPECT_EQ(v3.decrypt(blob).size(), 44u) << "the Base64 text of 32 random bytes";

  EXPECT_EQ(verify_failure("wrong-pass"), "cryptor: Bad data!");
  auto opened = offline::verify_offline("right-pass");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->decrypt(v3.encrypt("x")), "x") << "the returned cipher is the account's";

  // Each input fails at a different header check or length. Version 5 has 42 bytes, so length is
  // not what rejects it; version 4 needs 2 + 2 * 16 = 34 bytes but has 20; version 3 needs 18 but
  // has 14. The filler is appended as a separate string because an 'a' directly after \x01 would
  // be read as part of the hex escape.
  struct Case {
    const char* name;
    std::string raw;
    std::string want;
  } cases[] = {
      {"one byte", std::string(1, '\x04'), "cryptor: sentinel too short"},
      {"version 5", std::string("\x05\x01") + std::string(40, 'a'), "cryptor: sentinel: unsupported version 5"},
      {"version 4 cut after 20 bytes", std::string("\x04\x01") + std::string(18, 'a'), "cryptor: sentinel header truncated"},
      {"version 3 cut inside the HMAC salt", std::string("\x03\x01") + std::string(12, 'a'),
       "cryptor: sentinel header truncated"},
  };
  for (auto& c : cases) {
    put_sentinel(c.raw);
    EXPECT_EQ(verify_failure("right-pass"), c.want) << c.name;
  }
  // Version 2 has 8-byte salts: the header parses and the blob check decides.
  std::string v2 = raw;
  // Only the version byte of the valid version 3 blob changes, so the salts keep their places.
  v2[0] = 2;
  put_sentinel(v2);
  EXPECT_EQ(verify_failure("right-pass").rfind("cryptor: ", 0), 0u);
  // The header errors raised in verify_offline all contain "sentinel"; its absence shows that the
  // failure came from decrypt.
  EXPECT_EQ(verify_failure("right-pass").find("sentinel"), std::string::npos);

  // The first text fails the ASCII check, the second is ASCII but fails Base64 decoding; both end
  // in the same exception type.
  write_small_file(app_dir() / "sentinel", "AQ\xC3\xA9==");
  EXPECT_EQ(verify_failure("right-pass"), "decode");
  write_small_file(app_dir() / "sentinel", "not base64!");
  EXPECT_EQ(verify_failure("right-pass"), "decode");
}

// The salt length read from the header carries over to the reopened cipher, so data it seals later
// is version 4 too.
TEST(Offline, SixteenByteSaltsGiveVersionFour) {
  AppHome h;
  if (!h.ours()) GTEST_SKIP() << "app folder already resolved in this process";
  RNCryptor v4("right-pass", std::string(16, 'e'), std::string(16, 'h'));
  offline::write_sentinel(v4);
  auto opened = offline::verify_offline("right-pass");
  std::string raw;
  ASSERT_TRUE(base64_decode(opened->encrypt("new data"), raw));
  EXPECT_EQ(raw[0], 4);
  EXPECT_EQ(opened->write_version(), 4);
}

TEST(Offline, AccountFile) {
  AppHome h;
  if (!h.ours()) GTEST_SKIP() << "app folder already resolved in this process";
  EXPECT_EQ(offline::read_account(), ojson::object()) << "missing";
  offline::write_account("zoé@x.io");
  EXPECT_EQ(*read_file(app_dir() / "account.json"), R"({"email": "zo\u00e9@x.io", "last_synced": null})");
  struct stat st{};
  ASSERT_EQ(::stat((app_dir() / "account.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(offline::read_account()["email"], "zoé@x.io");
  offline::write_account("a@x.io", nullptr, ojson{{"flag", true}});
  EXPECT_EQ(*read_file(app_dir() / "account.json"), R"({"email": "a@x.io", "last_synced": null, "flag": true})");
  // In turn: text that does not parse, valid JSON that is not an object, and bytes that are not
  // valid UTF-8.
  for (std::string bad : {"not json", "[1, 2]", "\xFF\xFE"}) {
    write_small_file(app_dir() / "account.json", bad);
    EXPECT_EQ(offline::read_account(), ojson::object()) << bad;
  }
  offline::clear();
  EXPECT_FALSE(fs::exists(app_dir() / "account.json"));
  // A second call finds no files and must still return without throwing.
  offline::clear();
}

}  // namespace
}  // namespace qv
