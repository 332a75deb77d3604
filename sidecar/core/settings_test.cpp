#include "core/settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/files.hpp"
#include "core/json_io.hpp"
#include "core/spawn.hpp"
#include "harness/sidecar.hpp"

namespace qv {
namespace {

std::string data(const std::string& name) { return std::string(QV_SOURCE_DIR) + "/tests/data/config/" + name; }

unsigned mode_of(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(Config, FreshFolderCreatesEmptyPrivateFileAndDefaults) {
  qvtest::TempDir dir;
  Config cfg(AppCommand{dir.path()});
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "config"));
  EXPECT_EQ(mode_of(dir.path() / "config"), 0600u);
  EXPECT_EQ(*read_file(dir.path() / "config"), "");
  EXPECT_EQ(cfg.get_safe("User", "username"), std::nullopt);
  EXPECT_EQ(cfg.get_safe("Settings", "synchronize_key", "yes"), "yes");
  EXPECT_THROW(cfg.get("User", "username"), NoSectionError);
  cfg.set("User", "username", "a@b");
  EXPECT_THROW(cfg.get("User", "apikey"), NoOptionError);
  fs::permissions(dir.path() / "config", fs::perms::all);
  Config again(AppCommand{dir.path()});
  EXPECT_EQ(mode_of(dir.path() / "config"), 0600u);
}

TEST(Config, RoundTripsWithPythonConfigparser) {
  qvtest::TempDir dir;
  std::string python_text = *read_file(data("python_written.ini"));
  write_small_file(dir.path() / "config", python_text);
  Config cfg(AppCommand{dir.path()});
  auto want = *parse_json(*read_file(data("python_written.json")));
  for (auto s = want.begin(); s != want.end(); ++s)
    for (auto k = s.value().begin(); k != s.value().end(); ++k)
      EXPECT_EQ(cfg.get(s.key(), k.key()), k.value().get<std::string>()) << s.key() << "." << k.key();
  EXPECT_EQ(cfg.get("Extra", "MULTI"), "first line\nsecond line");  // keys are case-blind
  // Rewriting changes nothing it does not own: byte-identical to what configparser wrote.
  cfg.set("Settings", "agent_forwarding", "yes");
  cfg.write();
  EXPECT_EQ(*read_file(dir.path() / "config"), python_text);
  // Ours, read by configparser: the e-mail with "%" reads back unchanged.
  cfg.set("User", "username", "100%real@example.com");
  cfg.set("User", "apikey", "k:v=1");
  cfg.write();
  auto r = run_capture({"python3", data("ini_dump.py"), (dir.path() / "config").string()}, 30000);
  ASSERT_EQ(r.status, 0) << r.err;
  auto got = *parse_json(r.out);
  want["User"]["username"] = "100%real@example.com";
  want["User"]["apikey"] = "k:v=1";
  EXPECT_EQ(got, want);
  Config reread(AppCommand{dir.path()});
  EXPECT_EQ(reread.get("User", "username"), "100%real@example.com");
}

TEST(Config, ReadingRules) {
  struct Case {
    std::string what, text, section, key;
    std::optional<std::string> want;
  } cases[] = {
      {"colon delimiter", "[S]\nk: v\n", "S", "k", "v"},
      {"blanks dropped", "[S]\n  k   =   v  \n", "S", "k", "v"},
      {"first delimiter", "[S]\nk = a=b:c\n", "S", "k", "a=b:c"},
      {"comments", "# c\n[S]\n; c\nk = v\n  # indented comment\n", "S", "k", "v"},
      {"continuation", "[S]\nk = a\n  b\n\n  c\n", "S", "k", "a\nb\n\nc"},
      {"percent", "[S]\nk = 50%%\n", "S", "k", "50%"},
      {"reference", "[S]\nbase = /x\nk = %(base)s/y\n", "S", "k", "/x/y"},
      {"case-sensitive sections", "[s]\nk = v\n", "S", "k", std::nullopt},
      {"empty value", "[S]\nk =\n", "S", "k", ""},
  };
  for (auto& c : cases) {
    qvtest::TempDir dir;
    write_small_file(dir.path() / "config", c.text);
    Config cfg(AppCommand{dir.path()});
    EXPECT_EQ(cfg.get_safe(c.section, c.key), c.want) << c.what;
  }
  const char* bad[] = {"k = v\n[S]\n", "[S]\nk = 1\n[S]\nj = 2\n", "[S]\nk = 1\nK = 2\n", "[S]\njust words\n",
                       "[S]\n= v\n"};
  for (auto* text : bad) {
    qvtest::TempDir dir;
    write_small_file(dir.path() / "config", text);
    EXPECT_THROW(Config(AppCommand{dir.path()}), ConfigParseError) << text;
  }
  qvtest::TempDir dir;
  write_small_file(dir.path() / "config", "[S]\nk = 5% off\n");
  EXPECT_THROW(Config(AppCommand{dir.path()}).get("S", "k"), ConfigError);
}

TEST(Config, WritesReplayOnlyTheirOwnChanges) {
  qvtest::TempDir dir;
  AppCommand cmd{dir.path()};
  Config signin(cmd);
  for (auto [k, v] : {std::pair{"username", "a@b"}, {"apikey", "t"}, {"salt", "s"}, {"hmac_salt", "h"}})
    signin.set("User", k, v);
  signin.set("Settings", "synchronize_key", "yes");
  signin.write();
  Config sync_step(cmd);  // built before its network calls...
  Config signout(cmd);
  signout.remove_section("User");
  signout.remove_section("CloudSynchronization");
  signout.write();
  sync_step.set("CloudSynchronization", "last_synced", "T1");  // ...written after a sign-out
  sync_step.write();
  Config after(cmd);
  EXPECT_EQ(after.get_safe("User", "username"), std::nullopt);
  EXPECT_EQ(after.get_safe("Settings", "synchronize_key"), "yes");
  EXPECT_EQ(after.get_safe("CloudSynchronization", "last_synced"), "T1");
  EXPECT_EQ(sync_step.get_safe("User", "apikey"), std::nullopt);  // the writer now holds the file's content
  EXPECT_EQ(*read_file(dir.path() / "config"), "[Settings]\nsynchronize_key = yes\n\n[CloudSynchronization]\nlast_synced = T1\n\n");
  EXPECT_FALSE(fs::exists(dir.path() / "config.bak"));
  EXPECT_EQ(after.ssh_key_dir_path(), dir.path() / "ssh_keys");
  EXPECT_EQ(Config(cmd).get("SSH_keys", "directory"), (dir.path() / "ssh_keys").string());
}

}  // namespace
}  // namespace qv
