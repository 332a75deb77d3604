// Known-hosts names, fingerprints, the known-hosts store and the host-key policies.
#include "term/ssh/hostkeys.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "core/random.hpp"
#include "harness/sidecar.hpp"
#include "harness/sshd.hpp"

using namespace qv::term;
using qvtest::TempDir;
using ojson = nlohmann::ordered_json;

namespace {

const char* ED_LINE = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKZ0d0bhEwzuPjXJjhoAefwDgh3cFnjOIEAU8oTNAyuS";

std::string blob_of(const std::string& b64) {
  std::string out;
  EXPECT_TRUE(qv::base64_decode(b64, out));
  return out;
}

}  // namespace

TEST(KnownHostsName, Table) {
  struct Case {
    std::string host;
    ojson port;
    std::string want;
  } cases[] = {
      {"example.com", 22, "example.com"},
      {"example.com", 2222, "[example.com]:2222"},
      {"10.0.0.1", "2222", "[10.0.0.1]:2222"},
      {"example.com", "abc", "example.com"},
      {"example.com", nullptr, "example.com"},
      {"::1", 2200, "[::1]:2200"},
  };
  for (auto& c : cases) EXPECT_EQ(host_spec(c.host, c.port), c.want) << c.port.dump();
  EXPECT_EQ(host_spec("h"), "h");
}

TEST(Fingerprint, FormatAndValue) {
  std::string blob = blob_of(std::string(ED_LINE).substr(12));
  std::string fp = fingerprint_of_blob(blob);
  EXPECT_EQ(fp.rfind("SHA256:", 0), 0u);
  EXPECT_EQ(fp.size(), 7u + 43u);
  EXPECT_EQ(fp.find('='), std::string::npos);
  // The same value OpenSSH prints for the key.
  TempDir t;
  {
    std::ofstream(t.path() / "k.pub") << ED_LINE << " c\n";
  }
  std::string out = qvtest::run_tool({"ssh-keygen", "-l", "-E", "sha256", "-f", (t.path() / "k.pub").string()});
  EXPECT_NE(out.find(fp + " "), std::string::npos) << out;
  EXPECT_EQ(fingerprint(SshKey::from_blob(blob)), fp);
}

TEST(KnownHostsStore, ParseLookupAddRemoveAndKeepUnparsable) {
  std::string blob = blob_of(std::string(ED_LINE).substr(12));
  std::string text =
      "# comment\n"
      "a.example,[b.example]:2222 " + std::string(ED_LINE) + "\n"
      "bad.example ssh-ed25519 @@@@\n"
      "mismatch.example ssh-rsa " + std::string(ED_LINE).substr(12) + "\n";
  KnownHosts kh = KnownHosts::parse(text);
  EXPECT_EQ(kh.unparsable_lines(), 2u);
  EXPECT_EQ(kh.keys_for("a.example").size(), 1u);
  EXPECT_EQ(kh.keys_for("[b.example]:2222").at(0).second, blob);
  EXPECT_TRUE(kh.keys_for("b.example").empty());
  EXPECT_TRUE(kh.keys_for("bad.example").empty());
  EXPECT_EQ(kh.serialize(), text);  // unchanged round trip
  kh.add("c.example", "ssh-ed25519", blob);
  EXPECT_EQ(kh.serialize(), text + "c.example " + ED_LINE + "\n");
  EXPECT_TRUE(kh.remove("a.example"));
  EXPECT_FALSE(kh.remove("nope"));
  auto es = kh.entries();
  ASSERT_EQ(es.size(), 2u);
  EXPECT_EQ(es[0].host, "[b.example]:2222");
  EXPECT_EQ(es[1].host, "c.example");
  EXPECT_NE(kh.serialize().find("bad.example ssh-ed25519 @@@@\n"), std::string::npos);
}

// Lines that a save does not change come back byte for byte, whatever their spacing, empty names,
// line ends or comments; a changed line is rebuilt without empty names and never starts like a
// comment.
TEST(KnownHostsStore, UnchangedLinesAreWrittenBackAsRead) {
  std::string key = std::string(ED_LINE).substr(12);
  std::string blob = blob_of(key);
  std::vector<std::string> lines = {
      ",h.example ssh-ed25519 " + key,
      ", ssh-ed25519 " + key,
      "",
      "x.example\tssh-ed25519   " + key + "   a comment",
      "crlf.example ssh-ed25519 " + key + "\r",
      "  # indented comment",
      "@cert-authority *.example ssh-ed25519 " + key,
      "a.example,,#c,b.example ssh-ed25519 " + key,
  };
  std::string text;
  for (auto& l : lines) text += l + "\n";
  KnownHosts kh = KnownHosts::parse(text);
  EXPECT_EQ(kh.serialize(), text);
  EXPECT_EQ(kh.keys_for("h.example").size(), 1u);
  kh.add("new.example", "ssh-ed25519", blob);
  EXPECT_EQ(kh.serialize(), text + "new.example " + ED_LINE + "\n");
  kh.add("x.example", "ssh-ed25519", blob);  // the same key again changes nothing
  EXPECT_FALSE(kh.remove("nope"));
  EXPECT_EQ(kh.serialize(), text + "new.example " + ED_LINE + "\n");
  // Removing a name rebuilds only its line, without the empty names beside it.
  EXPECT_TRUE(kh.remove("h.example"));
  EXPECT_TRUE(kh.remove("a.example"));
  std::string want;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i == 0) continue;
    want += (i == 7 ? "b.example " + std::string(ED_LINE) : lines[i]) + "\n";
  }
  EXPECT_EQ(kh.serialize(), want + "new.example " + ED_LINE + "\n");
  KnownHosts again = KnownHosts::parse(kh.serialize());
  EXPECT_EQ(again.serialize(), kh.serialize());
  EXPECT_EQ(again.keys_for("b.example").size(), 1u);
}

TEST(KnownHostsStore, HashedNamesMatch) {
  // "|1|salt|HMAC-SHA1(salt, name)" as ssh-keygen -H writes it.
  TempDir t;
  fs::path p = t.path() / "kh";
  {
    std::ofstream(p) << "[h.example]:2022 " << ED_LINE << "\n";
  }
  qvtest::run_tool({"ssh-keygen", "-H", "-f", p.string()});
  KnownHosts kh = KnownHosts::load(p);
  EXPECT_EQ(kh.keys_for("[h.example]:2022").size(), 1u);
  EXPECT_TRUE(kh.keys_for("h.example").empty());
}

TEST(KnownHostsFile, ListForgetAndAbsentFile) {
  TempDir t;
  fs::path p = t.path() / "sub" / "known_hosts";
  EXPECT_EQ(list_known_hosts(p), ojson::array());
  EXPECT_EQ(forget_host("x", p), (ojson{{"ok", true}}));
  EXPECT_FALSE(fs::exists(p));  // forgetting with no file creates nothing
  SshKey k = SshKey::from_blob(blob_of(std::string(ED_LINE).substr(12)));
  add_known_host("h1", 22, k, p);
  add_known_host("h2", 2222, k, p);
  struct stat st{};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto l = list_known_hosts(p);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].dump(), ojson({{"host", "h1"}, {"key_type", "ssh-ed25519"}, {"fingerprint", fingerprint(k)}}).dump());
  EXPECT_EQ(l[1]["host"], "[h2]:2222");
  std::string before = qvtest::read_text(p);
  forget_host("nope", p);
  EXPECT_EQ(qvtest::read_text(p), before);
  forget_host("h1", p);
  l = list_known_hosts(p);
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0]["host"], "[h2]:2222");
}

TEST(KnownHostsFile, ConcurrentSavesKeepEveryEntry) {
  TempDir t;
  fs::path p = t.path() / "known_hosts";
  SshKey k = SshKey::from_blob(blob_of(std::string(ED_LINE).substr(12)));
  std::vector<std::thread> ths;
  for (int i = 0; i < 8; ++i)
    ths.emplace_back([&, i] {
      for (int j = 0; j < 10; ++j) add_known_host_spec("h" + std::to_string(i) + "-" + std::to_string(j), k, p);
    });
  for (auto& th : ths) th.join();
  EXPECT_EQ(list_known_hosts(p).size(), 80u);
}

TEST(KnownHostsFile, UnreadableFileIsNeverRewritten) {
  TempDir t;
  fs::path p = t.path() / "known_hosts";
  fs::create_directory(p);  // exists, cannot be read as a file
  SshKey k = SshKey::from_blob(blob_of(std::string(ED_LINE).substr(12)));
  EXPECT_THROW(add_known_host_spec("h", k, p), KnownHostsError);
  EXPECT_THROW(forget_host("h", p), KnownHostsError);
  EXPECT_TRUE(fs::is_directory(p));
  EXPECT_EQ(list_known_hosts(p), ojson::array());
  // The client's own load ignores the failure: an empty store.
  EXPECT_TRUE(load_client_host_keys(p).entries().empty());
}

TEST(KnownHostsFile, NamesThatWouldReadBackAsOtherLinesAreNeverWritten) {
  TempDir t;
  fs::path p = t.path() / "known_hosts";
  SshKey k = SshKey::from_blob(blob_of(std::string(ED_LINE).substr(12)));
  add_known_host_spec("kept", k, p);
  std::string before = qvtest::read_text(p);
  // Each would add a comment, a marker, a hashed name, further names or a further line.
  const std::vector<std::string> hostile = {
      "", "#web", "@revoked", "@cert-authority\t*", "|1|c2FsdA==|aGFzaA==", "!web", "victim,evil",
      "a\tb", "a\nvictim.example\tssh-ed25519\tAAAAC3NzaC1lZDI1NTE5AAAAIKZ0d0bhEwzuPjXJjhoAefwDgh3cFnjOIEAU8oTNAyuS",
      "a\rb", std::string("a\0b", 3), "a\x7f", "[#web]:2222,x"};
  for (const std::string& name : hostile) {
    EXPECT_FALSE(is_plain_known_hosts_name(name)) << name;
    EXPECT_THROW(add_known_host_spec(name, k, p), KnownHostsError) << name;
    EXPECT_EQ(qvtest::read_text(p), before) << name;
  }
  // Trust confirmed under such a name holds for that connection only.
  KnownHosts client;
  ScopedAcceptPolicy policy({"a\nvictim.example"}, {}, p);
  EXPECT_NO_THROW(policy.missing_host_key(client, "a\nvictim.example", k));
  EXPECT_EQ(client.keys_for("a\nvictim.example").size(), 1u);
  EXPECT_EQ(qvtest::read_text(p), before);
  EXPECT_TRUE(load_client_host_keys(p).keys_for("victim.example").empty());
  // Plain names, bracketed ones and names that only look odd inside are written as before.
  for (const std::string& name : {"web", "[web]:2222", "10.0.0.5", "[::1]:22", "w#b", "a@b", "*.example", "caf\xc3\xa9"}) {
    EXPECT_TRUE(is_plain_known_hosts_name(name)) << name;
    add_known_host_spec(name, k, p);
    EXPECT_EQ(load_client_host_keys(p).keys_for(name).size(), 1u) << name;
  }
}

TEST(ScopedPolicy, AcceptsOnlyConfirmedNamesAndShownKeys) {
  TempDir t;
  fs::path p = t.path() / "known_hosts";
  SshKey k = SshKey::from_blob(blob_of(std::string(ED_LINE).substr(12)));
  KnownHosts client;
  ScopedAcceptPolicy none({}, {}, p);
  EXPECT_THROW(none.missing_host_key(client, "[h]:2222", k), HostKeyUnknown);
  ScopedAcceptPolicy other_fp({"[h]:2222"}, {{"[h]:2222", "SHA256:something-else"}}, p);
  EXPECT_THROW(other_fp.missing_host_key(client, "[h]:2222", k), HostKeyUnknown);
  EXPECT_FALSE(fs::exists(p));
  EXPECT_TRUE(client.entries().empty());
  ScopedAcceptPolicy yes({"[h]:2222"}, {{"[h]:2222", fingerprint(k)}}, p);
  yes.missing_host_key(client, "[h]:2222", k);
  EXPECT_EQ(client.keys_for("[h]:2222").size(), 1u);
  EXPECT_EQ(list_known_hosts(p).size(), 1u);
  // The name is used as given: never wrapped in brackets again.
  EXPECT_EQ(list_known_hosts(p)[0]["host"], "[h]:2222");
  // Trust is per name: the jump host's acceptance does not cover the destination.
  EXPECT_THROW(yes.missing_host_key(client, "dest", k), HostKeyUnknown);
  // A save that fails still trusts the key for this connection.
  fs::path bad = t.path() / "dir";
  fs::create_directory(bad);
  KnownHosts c2;
  ScopedAcceptPolicy failing({"x"}, {}, bad);
  EXPECT_NO_THROW(failing.missing_host_key(c2, "x", k));
  EXPECT_EQ(c2.keys_for("x").size(), 1u);
  try {
    RejectUnknownPolicy().missing_host_key(client, "[h]:2222", k);
    ADD_FAILURE();
  } catch (const HostKeyUnknown& e) {
    EXPECT_EQ(e.host_spec, "[h]:2222");
  }
}
