// Known-hosts names, fingerprints, the known-hosts store and private-key loading (keys made by ssh-keygen
// and puttygen).
#include "term/ssh/hostkeys.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "core/random.hpp"
#include "core/spawn.hpp"
#include "app/errors.hpp"
#include "keys/openssh_container.hpp"
#include "harness/sidecar.hpp"
#include "harness/sshd.hpp"
#include "harness/rpc_code.hpp"
#include "rpc/page_errors.hpp"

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

using qvtest::rpc_code;

using qv::rpc::ERR_INVALID_KEY;
using qv::rpc::ERR_KEY_PASSPHRASE;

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

TEST(LoadPkey, KeysFromSshKeygen) {
  TempDir t;
  struct Case {
    std::string type;
    std::vector<std::string> extra;  // ssh-keygen options for the file format
    std::string want_type;
  } cases[] = {
      {"ed25519", {}, "ssh-ed25519"},
      {"ecdsa", {}, "ecdsa-sha2-nistp256"},
      {"ecdsa", {"-b", "384", "-m", "PEM"}, "ecdsa-sha2-nistp384"},
      {"ecdsa", {"-b", "521", "-m", "PKCS8"}, "ecdsa-sha2-nistp521"},
      {"rsa", {}, "ssh-rsa"},
      {"rsa", {"-m", "PEM"}, "ssh-rsa"},
      {"rsa", {"-m", "PKCS8"}, "ssh-rsa"},
  };
  int i = 0;
  for (auto& c : cases) {
    for (std::string pass : {"", "s3cret"}) {
      std::string name = "k" + std::to_string(i++);
      fs::path f = t.path() / name;
      std::vector<std::string> argv = {"ssh-keygen", "-q", "-t", c.type, "-N", pass, "-f", f.string()};
      if (c.type == "rsa") argv.insert(argv.end(), {"-b", "2048"});
      argv.insert(argv.end(), c.extra.begin(), c.extra.end());
      qvtest::run_tool(argv);
      std::string pem = qvtest::read_text(f);
      std::string pub = qvtest::read_text(fs::path(f.string() + ".pub"));
      std::string what = c.type + " " + (c.extra.empty() ? "openssh" : c.extra.back()) + (pass.empty() ? "" : " enc");
      if (pass.empty()) {
        auto k = load_pkey(pem);
        ASSERT_TRUE(k) << what;
        EXPECT_EQ(k->type_name(), c.want_type) << what;
        EXPECT_TRUE(k->is_private());
        EXPECT_EQ(pub.substr(pub.find(' ') + 1, pub.rfind(' ') - pub.find(' ') - 1), qv::base64_encode(k->public_blob()))
            << what;
        EXPECT_TRUE(load_pkey(pem, "ignored-when-plain")) << what;
      } else {
        EXPECT_EQ(rpc_code([&] { load_pkey(pem); }), ERR_KEY_PASSPHRASE) << what;
        EXPECT_EQ(rpc_code([&] { load_pkey(pem, ""); }), ERR_KEY_PASSPHRASE) << what;  // empty counts as none
        EXPECT_EQ(rpc_code([&] { load_pkey(pem, "wrong"); }), ERR_INVALID_KEY) << what;
        auto k = load_pkey(pem, pass);
        ASSERT_TRUE(k) << what;
        EXPECT_EQ(k->type_name(), c.want_type) << what;
      }
    }
  }
}

TEST(LoadPkey, NotKeys) {
  EXPECT_FALSE(load_pkey(""));
  EXPECT_EQ(rpc_code([] { load_pkey("hello"); }), ERR_INVALID_KEY);
  EXPECT_EQ(rpc_code([] { load_pkey(std::string(ED_LINE)); }), ERR_INVALID_KEY);  // a public line
  try {
    load_pkey("garbage");
  } catch (...) {
    auto page = qv::rpc::page_error(std::current_exception());
    ASSERT_TRUE(page);
    EXPECT_EQ(page->message, "invalid_key");
    EXPECT_FALSE(page->data);
  }
  // DSA keys are refused (when this ssh-keygen still makes them).
  TempDir t;
  fs::path f = t.path() / "dsa";
  auto r = qv::run_capture({"ssh-keygen", "-q", "-t", "dsa", "-N", "", "-f", f.string()}, 60000);
  if (r.status == 0) {
    EXPECT_EQ(rpc_code([&] { load_pkey(qvtest::read_text(f)); }), ERR_INVALID_KEY);
  }
}

namespace {

// OpenSSH container surgery: the decoded body of a key file, changed by edit, re-encoded.
std::string rewrite_container(const std::string& pem, const std::function<void(std::string&)>& edit) {
  std::string head = "-----BEGIN OPENSSH PRIVATE KEY-----\n", tail = "-----END OPENSSH PRIVATE KEY-----\n";
  std::string b64;
  for (char c : pem.substr(head.size(), pem.find("-----END") - head.size()))
    if (c != '\n') b64 += c;
  std::string blob = blob_of(b64);
  edit(blob);
  return head + qv::base64_encode(blob) + "\n" + tail;
}

void put_u32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = char((v >> (24 - 8 * i)) & 0xff);
}

// The offset of the bcrypt round count: after "bcrypt", the options' length and the salt.
size_t rounds_at(const std::string& b) {
  size_t salt_len_at = b.find("bcrypt") + 6 + 4;
  uint32_t salt_len = (uint32_t(uint8_t(b[salt_len_at + 2])) << 8) | uint8_t(b[salt_len_at + 3]);
  return salt_len_at + 4 + salt_len;
}

}  // namespace

// Key files made to hurt the loader: a round count that would hold a worker without end, and a
// damaged type name in the private section (which the SSH library would leak). Both are refused as
// invalid keys by our own container reader, before the library sees them; the round count at the
// limit is still read.
TEST(LoadPkey, HostileOpenSshContainers) {
  TempDir t;
  fs::path enc = t.path() / "enc", plain = t.path() / "plain";
  qvtest::run_tool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "pw", "-a", "16", "-f", enc.string()});
  qvtest::run_tool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", plain.string()});
  std::string enc_pem = qvtest::read_text(enc), plain_pem = qvtest::read_text(plain);
  ASSERT_NO_THROW(OpenSshContainer::parse(enc_pem));
  ASSERT_NO_THROW(OpenSshContainer::parse(plain_pem));
  auto with_rounds = [&](uint32_t n) {
    return rewrite_container(enc_pem, [&](std::string& b) { put_u32(b, rounds_at(b), n); });
  };
  EXPECT_NO_THROW(OpenSshContainer::parse(with_rounds(MAX_BCRYPT_ROUNDS)));
  EXPECT_EQ(with_rounds(16), rewrite_container(enc_pem, [](std::string&) {}));
  EXPECT_TRUE(load_pkey(with_rounds(16), "pw"));
  std::string damaged_type = rewrite_container(plain_pem, [](std::string& b) {
    size_t at = b.rfind("ssh-ed25519");
    b.replace(at, 11, "ssh-ed2551X");
  });
  struct Case {
    std::string what, pem;
    std::optional<std::string> pass;
  };
  std::vector<Case> cases = {
      {"endless rounds, no passphrase", with_rounds(0x7fffffff), std::nullopt},
      {"endless rounds with passphrase", with_rounds(0x7fffffff), "pw"},
      {"one round too many", with_rounds(MAX_BCRYPT_ROUNDS + 1), "pw"},
      {"damaged private type name", damaged_type, std::nullopt},
      {"unknown derivation", rewrite_container(enc_pem, [](std::string& b) { b.replace(b.find("bcrypt"), 6, "scrypt"); }),
       "pw"},
      {"cut short", rewrite_container(plain_pem, [](std::string& b) { b.resize(60); }), std::nullopt},
      {"no end marker", plain_pem.substr(0, plain_pem.find("-----END")), std::nullopt},
  };
  for (auto& c : cases) {
    EXPECT_THROW(OpenSshContainer::parse(c.pem).open(c.pass.value_or("")), KeyFileError) << c.what;
    EXPECT_EQ(rpc_code([&] { load_pkey(c.pem, c.pass); }), ERR_INVALID_KEY) << c.what;
  }
}

TEST(LoadPkey, KeysFromPuttygen) {
  TempDir t;
  fs::path passfile = t.path() / "pass";
  {
    std::ofstream(passfile) << "pp-word\n";
  }
  int i = 0;
  for (std::string type : {"ed25519", "ecdsa", "rsa"}) {
    fs::path ppk = t.path() / ("k" + std::to_string(i) + ".ppk");
    std::vector<std::string> gen = {"puttygen", "-q", "-t", type, "-o", ppk.string(), "--new-passphrase", "/dev/null"};
    if (type == "rsa") gen.insert(gen.end(), {"-b", "2048"});
    qvtest::run_tool(gen);
    std::string pub = qvtest::run_tool({"puttygen", ppk.string(), "-O", "public-openssh"});
    std::string b64 = pub.substr(pub.find(' ') + 1);
    b64 = b64.substr(0, b64.find_first_of(" \n"));
    for (std::string fmt : {"private-openssh", "private-openssh-new"}) {
      for (bool enc : {false, true}) {
        fs::path out = t.path() / ("o" + std::to_string(i++));
        qvtest::run_tool({"puttygen", ppk.string(), "-O", fmt, "-o", out.string(), "--new-passphrase",
                          enc ? passfile.string() : "/dev/null"});
        std::string pem = qvtest::read_text(out);
        std::string what = type + " " + fmt + (enc ? " enc" : "");
        if (enc) {
          EXPECT_EQ(rpc_code([&] { load_pkey(pem); }), ERR_KEY_PASSPHRASE) << what;
          auto k = load_pkey(pem, "pp-word");
          ASSERT_TRUE(k) << what;
          EXPECT_EQ(qv::base64_encode(k->public_blob()), b64) << what;
        } else {
          auto k = load_pkey(pem);
          ASSERT_TRUE(k) << what;
          EXPECT_EQ(qv::base64_encode(k->public_blob()), b64) << what;
        }
      }
    }
  }
}
