/*
 * Exercises Config against real files in temporary folders: a test writes text to `config` or
 * calls set and write, then compares what get returns and which bytes the file holds. Building
 * another instance over the same folder is the usual proof that a change reached the disk. The
 * cases run from file creation and mode through exchange with Python's configparser, reading rules
 * and refused files to interleaved writers, refused values and very large input. The exchange test
 * starts python3, so it needs that program on PATH as well as the fixtures in the source tree.
 */
#include "core/settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/files.hpp"
#include "core/json_io.hpp"
#include "core/spawn.hpp"
#include "harness/paths.hpp"
#include "harness/sidecar.hpp"

namespace qv {
namespace {

// The fixture text is copied into a temporary folder before Config opens it, since construction
// alone already sets a file's mode.
std::string data(const std::string& name) { return harness::source_dir() + "/tests/data/config/" + name; }

// Gives 0 when stat fails, so a missing file also fails a comparison with 0600.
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
  // This set creates the section in memory, so the next lookup fails on the key (NoOptionError)
  // and no longer on the section.
  cfg.set("User", "username", "a@b");
  EXPECT_THROW(cfg.get("User", "apikey"), NoOptionError);
  // Widens the mode to 0777 so that the next construction has something to narrow back to 0600.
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
  // The comparison below holds only if the fixture already gives agent_forwarding the value yes; a
  // set to another value would change the bytes.
  cfg.write();
  EXPECT_EQ(*read_file(dir.path() / "config"), python_text);
  // Ours, read by configparser: the e-mail with "%" reads back unchanged.
  cfg.set("User", "username", "100%real@example.com");
  cfg.set("User", "apikey", "k:v=1");
  cfg.write();
  auto r = run_capture({"python3", data("ini_dump.py"), (dir.path() / "config").string()}, 30000);
  ASSERT_EQ(r.status, 0) << r.err;
  auto got = *parse_json(r.out);
  // Only the two changed keys are patched into the expected JSON, so the full comparison also
  // proves that the other sections and values survived the rewrite.
  want["User"]["username"] = "100%real@example.com";
  want["User"]["apikey"] = "k:v=1";
  EXPECT_EQ(got, want);
  Config reread(AppCommand{dir.path()});
  EXPECT_EQ(reread.get("User", "username"), "100%real@example.com");
}

// Each case gets its own folder. A want of std::nullopt means the lookup must find nothing, which
// is why the loop uses get_safe: get would throw for section "S" when the file holds only "[s]".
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
  // In order: a key before any section, a repeated section, a key repeated once "K" is
  // lower-cased, a line without a delimiter, and an empty key.
  const char* bad[] = {"k = v\n[S]\n", "[S]\nk = 1\n[S]\nj = 2\n", "[S]\nk = 1\nK = 2\n", "[S]\njust words\n",
                       "[S]\n= v\n"};
  for (auto* text : bad) {
    qvtest::TempDir dir;
    write_small_file(dir.path() / "config", text);
    EXPECT_THROW(Config(AppCommand{dir.path()}), ConfigParseError) << text;
  }
  qvtest::TempDir dir;
  // A "%" followed by a blank is neither "%%" nor the start of a reference, so reading the value
  // is an error, not a literal percent sign.
  write_small_file(dir.path() / "config", "[S]\nk = 5% off\n");
  EXPECT_THROW(Config(AppCommand{dir.path()}).get("S", "k"), ConfigError);
}

// The sign-in's reading: a file the reader refuses is moved aside whole and an empty one is read; a
// readable file is read as it is and nothing is moved.
TEST(Config, SettingAsideAnUnreadableFile) {
  const std::string damaged[] = {"[S]\nk = 1\nK = 2\n", "[S]\nk = 1\n[S]\nj = 2\n", "k = v\n[S]\n", "[S]\njust words\n"};
  for (const auto& text : damaged) {
    qvtest::TempDir dir;
    write_small_file(dir.path() / "config", text);
    Config cfg = Config::setting_aside_unreadable(AppCommand{dir.path()});
    EXPECT_EQ(cfg.get_safe("S", "k"), std::nullopt) << text;
    // The moved file must hold the damaged text byte for byte, so nothing the user had is lost.
    EXPECT_EQ(*read_file(dir.path() / "config.corrupt"), text);
    EXPECT_EQ(*read_file(dir.path() / "config"), "") << text;
    EXPECT_EQ(mode_of(dir.path() / "config"), 0600u);
    // The replacement file must be fully usable: a set and a write go through, and a plain
    // constructor can read the result.
    cfg.set("User", "username", "a@b");
    cfg.write();
    EXPECT_EQ(Config(AppCommand{dir.path()}).get("User", "username"), "a@b") << text;
  }
  qvtest::TempDir dir;
  write_small_file(dir.path() / "config", "[S]\nk = 1\n");
  EXPECT_EQ(Config::setting_aside_unreadable(AppCommand{dir.path()}).get("S", "k"), "1");
  EXPECT_FALSE(fs::exists(dir.path() / "config.corrupt"));
  EXPECT_EQ(*read_file(dir.path() / "config"), "[S]\nk = 1\n");
}

// Plays a sign-out that lands between another instance's construction and its write. sync_step
// still holds the User section it read, but its write replays only its own last_synced onto the
// re-read file. If it dumped its whole document instead, the username and apikey would come back
// after the sign-out.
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
  // No CloudSynchronization section exists at this point, so this also shows that removing an
  // absent section does not throw.
  signout.remove_section("CloudSynchronization");
  signout.write();
  sync_step.set("CloudSynchronization", "last_synced", "T1");  // ...written after a sign-out
  sync_step.write();
  Config after(cmd);
  EXPECT_EQ(after.get_safe("User", "username"), std::nullopt);
  EXPECT_EQ(after.get_safe("Settings", "synchronize_key"), "yes");
  EXPECT_EQ(after.get_safe("CloudSynchronization", "last_synced"), "T1");
  EXPECT_EQ(sync_step.get_safe("User", "apikey"), std::nullopt);  // the writer now holds the file's content
  // Pins the exact layout: one blank line after each section, the last included, and a newly
  // created section placed at the end.
  EXPECT_EQ(*read_file(dir.path() / "config"), "[Settings]\nsynchronize_key = yes\n\n[CloudSynchronization]\nlast_synced = T1\n\n");
  EXPECT_FALSE(fs::exists(dir.path() / "config.bak"));
  EXPECT_EQ(after.ssh_key_dir_path(), dir.path() / "ssh_keys");
  // A fresh instance finds the directory, so ssh_key_dir_path wrote its default to the file and
  // did not just return it.
  EXPECT_EQ(Config(cmd).get("SSH_keys", "directory"), (dir.path() / "ssh_keys").string());
}

// Every value reads back exactly as it was set, or is refused before anything changes: no value can
// split the file, add sections or keys, or leave a file that no longer parses.
TEST(Config, ValuesReadBackExactlyOrAreRefused) {
  // Text that looks like a section header or a key line is kept as plain value lines. "%(x)s" is
  // stored as "%%(x)s", so it reads back literally and is not looked up as a reference.
  const std::vector<std::string> kept = {"a\nb", "a\n[User]\nusername = evil", "x\nkey = v", "100%", "%(x)s", "",
                                         "k:v=1", "São Paulo", "a\n\nb", "tab\tinside"};
  // The literals are split before "b" because b is a hex digit: "\x1cb" would be read as one
  // longer escape.
  const std::vector<std::string> refused = {
      "a\rb", "a\r\n[Injected]\nk = v", "a\vb", "a\fb", "a\x1c" "b", "a\x1d" "b", "a\x1e" "b",
      "a\xc2\x85" "b", "a\xe2\x80\xa8" "b", "a\xe2\x80\xa9" "b", " lead", "trail ", "a\n", "a\n#comment",
      "a\n  b", "bad\xff"};
  for (auto& v : kept) {
    qvtest::TempDir dir;
    Config cfg(AppCommand{dir.path()});
    cfg.set("User", "apikey", v);
    // A second key after the tested one shows whether a multi-line value swallows the line that
    // follows it.
    cfg.set("User", "salt", "s");
    cfg.write();
    Config back(AppCommand{dir.path()});
    EXPECT_EQ(back.get("User", "apikey"), v) << v;
    EXPECT_EQ(back.get("User", "salt"), "s") << v;
    EXPECT_EQ(back.get_safe("User", "username"), std::nullopt) << v;
    EXPECT_EQ(back.get_safe("Injected", "k"), std::nullopt) << v;
  }
  for (auto& v : refused) {
    qvtest::TempDir dir;
    Config cfg(AppCommand{dir.path()});
    // With "before" in place, the refusal is tried on an existing key and on a new one. The old
    // value must stay, and the write must leave no trace of username, not even an empty entry.
    cfg.set("User", "apikey", "before");
    EXPECT_THROW(cfg.set("User", "apikey", v), ConfigError) << v;
    EXPECT_THROW(cfg.set("User", "username", v), ConfigError) << v;
    EXPECT_EQ(cfg.get("User", "apikey"), "before") << v;
    EXPECT_EQ(cfg.get_safe("User", "username"), std::nullopt) << v;
    cfg.write();
    Config back(AppCommand{dir.path()});
    EXPECT_EQ(back.get("User", "apikey"), "before") << v;
    EXPECT_EQ(*read_file(dir.path() / "config"), "[User]\napikey = before\n\n") << v;
  }
  // Names that would not read back are refused too.
  qvtest::TempDir dir;
  Config cfg(AppCommand{dir.path()});
  // Written out, these names would change meaning: "]" and a line break open another section, "="
  // or ":" ends the key early, a leading blank is dropped.
  for (auto [section, key] : {std::pair<std::string, std::string>{"A]\n[B", "k"}, {"S", "k = v\nj"}, {"S", "k:j"},
                              {"S", " k"}, {"S\r", "k"}})
    EXPECT_THROW(cfg.set(section, key, "v"), ConfigError) << section << "/" << key;
  // A refused set must not leave an empty section behind either, so the file stays empty.
  cfg.write();
  EXPECT_EQ(*read_file(dir.path() / "config"), "");
}

// Small hand-made files that would hold a reader for minutes: references that multiply at every
// level, and a section with very many keys (one repeated at the end).
TEST(Config, HostileFilesAreReadInBoundedTime) {
  qvtest::TempDir dir;
  std::string text = "[S]\nk0 = x\n";
  // Each key refers ten times to the one before, so k2 expands to 100 characters, k3 to 1,000 and
  // k5 to 100,000, past the 64 KiB limit (65,536). Without the limit k10 would need ten billion.
  for (int i = 1; i <= 10; ++i) {
    text += "k" + std::to_string(i) + " = ";
    for (int r = 0; r < 10; ++r) text += "%(k" + std::to_string(i - 1) + ")s";
    text += "\n";
  }
  write_small_file(dir.path() / "config", text);
  Config cfg(AppCommand{dir.path()});
  EXPECT_EQ(cfg.get("S", "k2"), std::string(100, 'x'));
  EXPECT_EQ(cfg.get("S", "k3"), std::string(1000, 'x'));
  for (int i : {5, 7, 10}) EXPECT_THROW(cfg.get("S", "k" + std::to_string(i)), ConfigError) << i;

  std::string many = "[S]\n";
  // Comparing each new key with all earlier ones would take about 20 billion comparisons for
  // 200,000 keys, so the duplicate check has to use a faster look-up.
  for (int i = 0; i < 200000; ++i) many += "key" + std::to_string(i) + " = v\n";
  write_small_file(dir.path() / "config", many);
  EXPECT_EQ(Config(AppCommand{dir.path()}).get("S", "key199999"), "v");
  // "KEY0" lower-cases to the very first key, so the duplicate must be found across the whole
  // section.
  write_small_file(dir.path() / "config", many + "KEY0 = again\n");
  EXPECT_THROW(Config(AppCommand{dir.path()}), ConfigParseError);
  std::string sections;
  for (int i = 0; i < 100000; ++i) sections += "[s" + std::to_string(i) + "]\n";
  write_small_file(dir.path() / "config", sections + "[s5]\n");
  EXPECT_THROW(Config(AppCommand{dir.path()}), ConfigParseError);
}

}  // namespace
}  // namespace qv
