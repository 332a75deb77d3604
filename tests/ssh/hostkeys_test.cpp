// Trust on first use against a real sshd: unknown keys, accepting, mismatch after a key swap, the
// fingerprint binding of an acceptance, and concurrent acceptances.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "harness/sidecar.hpp"
#include "ssh/ssh_util.hpp"

using namespace qvtest;

namespace {

size_t count_lines(const std::string& s) { return size_t(std::count(s.begin(), s.end(), '\n')); }

term::ConnectOptions tofu_opts(const Sshd& d, const fs::path& kh, std::set<std::string> accepted = {},
                               std::map<std::string, std::string> fps = {}) {
  term::ConnectOptions o;
  o.host = "127.0.0.1";
  o.port = d.port();
  o.username = d.user();
  o.password = d.password();
  o.host_keys = std::make_shared<term::KnownHosts>(term::load_client_host_keys(kh));
  o.policy = std::make_shared<term::ScopedAcceptPolicy>(std::move(accepted), std::move(fps), kh);
  return o;
}

}  // namespace

TEST(HostKeys, UnknownThenAcceptedThenMismatch) {
  Sshd d;
  TempDir home;
  fs::path kh = home.path() / ".quorvane" / "known_hosts";
  std::string kh_name = term::host_spec("127.0.0.1", d.port());
  // Unknown, nothing accepted: HostKeyUnknown and no file.
  try {
    term::SshConnection::connect(tofu_opts(d, kh));
    ADD_FAILURE() << "connected";
  } catch (const term::HostKeyUnknown& e) {
    EXPECT_EQ(e.host, kh_name);
    EXPECT_EQ(e.host_spec, kh_name);
    EXPECT_EQ(e.hop, "dest");
    EXPECT_EQ(e.key_type, "ssh-ed25519");
    EXPECT_EQ(e.fingerprint, term::fingerprint_of_blob(d.host_key_blob()));
    EXPECT_EQ(std::string(e.what()), "host key unknown: " + kh_name);
  }
  EXPECT_FALSE(fs::exists(kh));
  // An existing file stays byte for byte the same after a refused key.
  fs::create_directories(kh.parent_path());
  {
    std::ofstream(kh) << "other.example ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKZ0d0bhEwzuPjXJjhoAefwDgh3cFnjOIEAU8oTNAyuS\n";
  }
  std::string before = read_text(kh);
  EXPECT_THROW(term::SshConnection::connect(tofu_opts(d, kh)), term::HostKeyUnknown);
  EXPECT_EQ(read_text(kh), before);
  // Accepted: connects, and exactly one line is added, mode 0600.
  {
    auto c = term::SshConnection::connect(tofu_opts(d, kh, {kh_name}));
    EXPECT_TRUE(c->alive());
  }
  std::string after = read_text(kh);
  EXPECT_EQ(count_lines(after), count_lines(before) + 1);
  EXPECT_EQ(after.substr(0, before.size()), before);
  struct stat st{};
  ASSERT_EQ(::stat(kh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto listed = term::list_known_hosts(kh);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1]["host"], kh_name);
  EXPECT_EQ(listed[1]["fingerprint"], term::fingerprint_of_blob(d.host_key_blob()));
  // Trusted now: connects with nothing accepted.
  EXPECT_NO_THROW(term::SshConnection::connect(tofu_opts(d, kh)));
  // A changed key of the same type is refused as a mismatch, even when the kh_name is accepted.
  std::string old_blob = d.host_key_blob();
  d.swap_host_key("ed25519");
  kh_name = term::host_spec("127.0.0.1", d.port());
  if (kh_name != listed[1]["host"]) GTEST_SKIP() << "sshd came back on another port";
  try {
    term::SshConnection::connect(tofu_opts(d, kh, {kh_name}));
    ADD_FAILURE() << "connected";
  } catch (const term::HostKeyMismatch& e) {
    EXPECT_EQ(e.host, kh_name);
    EXPECT_EQ(e.expected_fp, term::fingerprint_of_blob(old_blob));
    EXPECT_EQ(e.got_fp, term::fingerprint_of_blob(d.host_key_blob()));
  }
  EXPECT_EQ(read_text(kh), after);
}

TEST(HostKeys, AcceptanceIsBoundToTheShownFingerprint) {
  Sshd d;
  TempDir home;
  fs::path kh = home.path() / "known_hosts";
  std::string kh_name = term::host_spec("127.0.0.1", d.port());
  std::string shown;
  try {
    term::SshConnection::connect(tofu_opts(d, kh));
  } catch (const term::HostKeyUnknown& e) {
    shown = e.fingerprint;
  }
  ASSERT_FALSE(shown.empty());
  // The server's key changes between the prompt and the retry.
  d.swap_host_key("ed25519");
  kh_name = term::host_spec("127.0.0.1", d.port());
  try {
    term::SshConnection::connect(tofu_opts(d, kh, {kh_name}, {{kh_name, shown}}));
    ADD_FAILURE() << "connected";
  } catch (const term::HostKeyUnknown& e) {
    EXPECT_NE(e.fingerprint, shown);
  }
  EXPECT_FALSE(fs::exists(kh));
  // The key that is actually shown and accepted connects.
  std::string now = term::fingerprint_of_blob(d.host_key_blob());
  EXPECT_NO_THROW(term::SshConnection::connect(tofu_opts(d, kh, {kh_name}, {{kh_name, now}})));
  EXPECT_EQ(count_lines(read_text(kh)), 1u);
}

TEST(HostKeys, TwoHostsAcceptedAtOnceBothSaved) {
  Sshd a, b;
  TempDir home;
  fs::path kh = home.path() / "known_hosts";
  std::string sa = term::host_spec("127.0.0.1", a.port()), sb = term::host_spec("127.0.0.1", b.port());
  for (int round = 0; round < 3; ++round) {
    std::error_code ec;
    fs::remove(kh, ec);
    std::atomic<int> ok{0};
    std::thread t1([&] {
      if (term::SshConnection::connect(tofu_opts(a, kh, {sa}))) ++ok;
    });
    std::thread t2([&] {
      if (term::SshConnection::connect(tofu_opts(b, kh, {sb}))) ++ok;
    });
    t1.join();
    t2.join();
    EXPECT_EQ(ok.load(), 2);
    auto listed = term::list_known_hosts(kh);
    std::set<std::string> hosts;
    for (auto& e : listed) hosts.insert(e["host"].get<std::string>());
    EXPECT_EQ(hosts, (std::set<std::string>{sa, sb}));
  }
}

TEST(HostKeys, UnparsableLinesSurviveASave) {
  Sshd d;
  TempDir home;
  fs::path kh = home.path() / "known_hosts";
  std::string junk =
      "# a comment\n"
      "@cert-authority *.example ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKZ0d0bhEwzuPjXJjhoAefwDgh3cFnjOIEAU8oTNAyuS\n"
      "broken.example ssh-ed25519 !!!not-base64!!!\n";
  {
    std::ofstream(kh) << junk;
  }
  std::string kh_name = term::host_spec("127.0.0.1", d.port());
  EXPECT_NO_THROW(term::SshConnection::connect(tofu_opts(d, kh, {kh_name})));
  std::string after = read_text(kh);
  EXPECT_EQ(after.substr(0, junk.size()), junk);
  EXPECT_EQ(count_lines(after), count_lines(junk) + 1);
  // A file that cannot be read is never rewritten: the connection goes on, the file stays.
  fs::remove(kh);
  fs::create_directory(kh);  // reading a folder fails
  EXPECT_NO_THROW(term::SshConnection::connect(tofu_opts(d, kh, {kh_name})));
  EXPECT_TRUE(fs::is_directory(kh));
}
