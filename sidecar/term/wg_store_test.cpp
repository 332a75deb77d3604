/*
 * Tests the stored default tunnel against real files in a temporary folder and a session cipher
 * built from a test password. The first test follows one file through sealing, sign-out, a change
 * of password and removal, so its steps depend on their order. The second runs a table of
 * preferences and file states through default_for_host.
 */
#include "term/wg_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/crypto/rncryptor.hpp"
#include "core/files.hpp"
#include "app/errors.hpp"
#include "app/gui_prefs.hpp"
#include "harness/sidecar.hpp"
#include "app/session.hpp"
#include "rpc/page_errors.hpp"

namespace qv::wg_store {
namespace {

const std::string CONF = "[Interface]\nPrivateKey = d2edz0SdrkIma8D7\n[Peer]\nEndpoint = vpn.example:51820";

// The salts are fixed, so the password alone decides whether a later session can open an earlier
// blob.
void sign_in(const std::string& password) {
  SessionState s;
  s.logged_in = true;
  s.cryptor = std::make_shared<const RNCryptor>(password, std::string("salt-enc", 8), std::string("salt-mac", 8));
  session::begin(s);
}

class WgStoreTest : public ::testing::Test {
 protected:
  // The session outlives the fixture object, so it is reset here lest the next test start signed
  // in.
  void TearDown() override { session::reset(); }
  qvtest::TempDir dir{"qvwgstore-"};
  fs::path file() const { return dir.path() / WG_FILENAME; }
};

TEST_F(WgStoreTest, SealedRoundTripAndCipherGate) {
  EXPECT_FALSE(has_default(dir.path()));
  EXPECT_EQ(get_default(dir.path()), std::nullopt);  // nothing stored: no sign-in needed
  EXPECT_TRUE(clear_default(dir.path()));
  try {
    set_default(CONF, dir.path());
    ADD_FAILURE() << "stored while signed out";
  } catch (...) {
    auto page = qv::rpc::page_error(std::current_exception());
    ASSERT_TRUE(page);
    EXPECT_EQ(page->code, -32050);
  }
  // The cipher is asked for before anything is written, so the refused call leaves no file.
  EXPECT_FALSE(fs::exists(file()));

  sign_in("first password");
  // An existing file with wider permissions shows that replacing it also narrows the mode to 0600.
  std::ofstream(file()) << "older";
  ::chmod(file().c_str(), 0644);
  set_default(CONF, dir.path());
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{WG_FILENAME}) << "no temporary file stays behind";
  EXPECT_EQ(read_file(file())->find("d2edz0SdrkIma8D7"), std::string::npos);
  EXPECT_EQ(get_default(dir.path()), CONF);
  EXPECT_TRUE(has_default(dir.path()));

  session::reset();
  // Unlike the signed-out read at the start, the file now has text, so the cipher is needed and
  // its absence is thrown.
  EXPECT_THROW(get_default(dir.path()), session::NotSignedIn);
  EXPECT_TRUE(has_default(dir.path()));

  sign_in("another password");  // another account or password cannot open it
  EXPECT_EQ(get_default(dir.path()), std::nullopt);
  EXPECT_TRUE(has_default(dir.path()));

  EXPECT_TRUE(clear_default(dir.path()));
  EXPECT_FALSE(fs::exists(file()));
  // Whitespace trims to nothing and counts as absent, although the file exists.
  std::ofstream(file()) << " \n\t";
  EXPECT_FALSE(has_default(dir.path()));
  EXPECT_FALSE(wg_store::exists(dir.path()));
}

TEST_F(WgStoreTest, DefaultForHost) {
  sign_in("first password");
  enum Stored { None, Sealed, Garbage, Folder };
  struct Case {
    std::string name;
    bool enabled;
    ojson exclude;
    Stored stored;
    std::optional<int64_t> host;
    std::string want;  // "none", "conf" or "unusable"
  };
  // The two undecryptable cases expecting "none" show that preferences are settled before the file
  // is read: host 7 in {7} gets "none", not "unusable".
  const Case cases[] = {
      {"disabled", false, ojson::array(), Sealed, 7, "none"},
      {"enabled", true, ojson::array(), Sealed, 7, "conf"},
      {"enabled, other host excluded", true, {8, 9}, Sealed, 7, "conf"},
      {"excluded", true, {8, 7}, Sealed, 7, "none"},
      {"enabled, nothing stored", true, ojson::array(), None, 7, "none"},
      {"enabled, undecryptable", true, ojson::array(), Garbage, 7, "unusable"},
      {"enabled, unreadable", true, ojson::array(), Folder, 7, "unusable"},
      {"excluded, undecryptable", true, {7}, Garbage, 7, "none"},
      {"disabled, undecryptable", false, ojson::array(), Garbage, 7, "none"},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // The Folder case leaves a non-empty directory, which a plain remove could not clear for the
    // next case.
    fs::remove_all(file(), ec);
    if (c.stored == Sealed) set_default(CONF, dir.path());
    if (c.stored == Garbage) std::ofstream(file()) << "not a blob";
    if (c.stored == Folder) fs::create_directories(file() / "x");
    gui_prefs::save({{"connection", {{"wg_default_enabled", c.enabled}, {"wg_default_exclude", c.exclude}}}},
                    dir.path());
    std::string got;
    try {
      auto r = default_for_host(c.host, dir.path());
      got = !r ? "none" : *r == CONF ? "conf" : "other";
    } catch (const DefaultUnusable&) {
      got = "unusable";
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
  // A folder in the file's place cannot be removed as the file: the removal reports it.
  fs::remove(file());
  // The child folder matters: remove would succeed on an empty directory.
  fs::create_directories(file() / "x");
  EXPECT_FALSE(clear_default(dir.path()));
}

}  // namespace
}  // namespace qv::wg_store
