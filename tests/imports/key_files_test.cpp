// Key files that imported PuTTY and MobaXterm sessions name, through the real backend: what a preview
// tells about each file, conversion on commit with and without the passphrase, one stored key per
// key (within a commit and across commits), a key that fails in the middle of a selection and the
// retry of that selection, and an imported host logging in to a real sshd with its converted key.
#include "harness/sshd.hpp"
#include "imports/import_env.hpp"
#include "term/signed_in.hpp"

#include <sstream>

using namespace importtest;

namespace {

// fingerprint: ssh-keygen's SHA256 fingerprint of a public line.
std::string fingerprint(const fs::path& dir, const std::string& public_line) {
  fs::path f = dir / "check.pub";
  write_file(f, public_line + "\n");
  std::istringstream out(run({"ssh-keygen", "-l", "-E", "sha256", "-f", f.string()}));
  std::string bits, fp;
  out >> bits >> fp;
  return fp;
}

}  // namespace

TEST_F(ImportTest, PreviewTellsWhatEachKeyFileIs) {
  fs::path v2 = ppk_of(dir.path(), "v2", "ed25519", 2, SECRET_PASSPHRASE);
  fs::path v3 = ppk_of(dir.path(), "v3", "ecdsa", 3);
  run({"ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-m", "PEM", "-N", "", "-f", path("pem").string()});
  write_file(path("notes.txt"), "just some text\n");
  write_file(path("broken.ppk"), "PuTTY-User-Key-File-2: ssh-rsa\nPublic-Lines: many\n");
  write_file(path("huge.ppk"), "PuTTY-User-Key-File-2: ssh-rsa\n" + std::string(131072, 'A'));
  struct Case {
    std::string file;
    ojson key;
  } cases[] = {
      {v2.string(), {{"present", true}, {"version", 2}, {"key_type", "ssh-ed25519"}, {"encrypted", true},
                     {"supported", true}, {"reason", nullptr}}},
      {v3.string(), {{"present", true}, {"version", 3}, {"key_type", "ecdsa-sha2-nistp256"}, {"encrypted", false},
                     {"supported", true}, {"reason", nullptr}}},
      {path("pem").string(), {{"present", true}, {"version", nullptr}, {"key_type", "openssh"}, {"encrypted", false},
                              {"supported", true}, {"reason", nullptr}}},
      {path("notes.txt").string(), {{"present", false}}},
      {path("missing.ppk").string(), {{"present", false}}},
      {path("huge.ppk").string(), {{"present", false}}},
      {dir.path().string(), {{"present", false}}},
      {path("broken.ppk").string(), {{"present", true}, {"supported", false}, {"reason", "formato de chave não suportado"}}},
  };
  std::vector<RegSession> sessions;
  for (size_t i = 0; i < std::size(cases); ++i)
    sessions.push_back({"s" + std::to_string(i), "h" + std::to_string(i) + ".example", 22, "ana", cases[i].file});
  sessions.push_back({"nokey", "n.example", 22, "ana", ""});
  ojson p = ok("import.preview", {{"source", "putty"}, {"content", reg(sessions)}});
  ASSERT_EQ(p["hosts"].size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].file);
    EXPECT_EQ(p["hosts"][i]["key"], cases[i].key);
  }
  EXPECT_FALSE(p["hosts"].back().contains("key"));
  // OpenSSH rows only show the key path.
  ojson o = ok("import.preview", {{"content", "Host a\n  HostName a.example\n  IdentityFile " + v2.string() + "\n"}});
  EXPECT_EQ(o["hosts"][0]["identity_file"], v2.string());
  EXPECT_FALSE(o["hosts"][0].contains("key"));
}

TEST_F(ImportTest, PuttyKeysAreConvertedAndStoredOnce) {
  fs::path shared = ppk_of(dir.path(), "shared", "ed25519", 3);
  fs::path locked = ppk_of(dir.path(), "locked", "rsa", 2, SECRET_PASSPHRASE);
  std::string pub = run({"ssh-keygen", "-y", "-f", path("shared").string()});
  std::string text = reg({{"one", "1.example", 22, "ana", shared.string()},
                          {"two", "2.example", 22, "bia", shared.string()},
                          {"gone", "3.example", 22, "ana", path("gone.ppk").string()},
                          {"nouser", "4.example", 22, "", shared.string()},
                          {"locked", "5.example", 22, "ana", locked.string()}});
  ojson c = ok("import.commit", {{"source", "putty"}, {"content", text}});
  EXPECT_EQ(c["created"], 4);
  EXPECT_EQ(c["failed"], 1);
  EXPECT_EQ(c["failures"], (ojson{{{"alias", "gone"}, {"reason", "key_file_not_found"}},
                                  {{"alias", "nouser"}, {"reason", "no_username_for_key"}},
                                  {{"alias", "locked"}, {"reason", "ppk_encrypted_no_passphrase"}}}));
  ojson keys = ok("keys.list");
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0]["label"], "one (PuTTY)");
  EXPECT_EQ(keys[0]["fingerprint"], fingerprint(dir.path(), pub));
  EXPECT_EQ(identity_of(host("one"))["ssh_key_id"], keys[0]["id"]);
  EXPECT_EQ(identity_of(host("two"))["ssh_key_id"], keys[0]["id"]);
  EXPECT_TRUE(identity_of(host("gone"))["ssh_key_id"].is_null());
  EXPECT_TRUE(host("nouser")["identity_id"].is_null());
  EXPECT_TRUE(host("locked").is_null());

  // A wrong passphrase fails the host; the right one stores the key. The same key in another
  // session of a later commit is not stored again.
  std::string again = reg({{"locked", "5.example", 22, "ana", locked.string()}});
  c = ok("import.commit", {{"source", "putty"}, {"content", again}, {"passphrase", "wrong"}});
  EXPECT_EQ(c["failures"], (ojson{{{"alias", "locked"}, {"reason", "ppk_bad_passphrase"}}}));
  EXPECT_EQ(c["created"], 0);
  c = ok("import.commit", {{"source", "putty"}, {"content", again}, {"passphrase", SECRET_PASSPHRASE}});
  EXPECT_EQ(c["created"], 1);
  std::string moba = "[Bookmarks]\nSubRep=\nImgNum=42\nlater=#109#0%6.example%22%ana%-1%-1%-1%-1%-1%-1%-1%-1%-1%-1%" +
                     shared.string() + "%0#MobaFont%10#0# #-1\n";
  c = ok("import.commit", {{"source", "moba"}, {"content", moba}});
  EXPECT_EQ(c["created"], 1) << c.dump();
  keys = ok("keys.list");
  EXPECT_EQ(keys.size(), 2u);
  EXPECT_EQ(identity_of(host("later"))["ssh_key_id"], identity_of(host("one"))["ssh_key_id"]);
}

// Sessions naming OpenSSH-format keys protected with the ciphers that the SSH library's own key
// reader crashes on (AES-GCM and ChaCha20-Poly1305): the backend keeps running; without the
// passphrase the host fails with the key's code, with it the key is stored converted (unprotected,
// the vault seals it) under the public key ssh-keygen prints.
TEST_F(ImportTest, KeysUnderAeadCiphersKeepTheBackendRunning) {
  int n = 0;
  for (std::string cipher : {"aes256-gcm@openssh.com", "aes128-gcm@openssh.com", "chacha20-poly1305@openssh.com"}) {
    for (std::string type : {"ed25519", "ecdsa", "rsa"}) {
      SCOPED_TRACE(type + " " + cipher);
      std::string name = "aead" + std::to_string(n++);
      std::vector<std::string> argv = {"ssh-keygen", "-q", "-t", type, "-N", SECRET_PASSPHRASE, "-Z", cipher,
                                       "-f", path(name).string()};
      if (type == "rsa") argv.insert(argv.end(), {"-b", "2048"});
      run(argv);
      std::string text = reg({{name, name + ".example", 22, "ana", path(name).string()}});
      ojson p = ok("import.preview", {{"source", "putty"}, {"content", text}});
      EXPECT_EQ(p["hosts"][0]["key"]["encrypted"], true);
      ojson c = ok("import.commit", {{"source", "putty"}, {"content", text}});
      EXPECT_EQ(c["failures"], (ojson{{{"alias", name}, {"reason", "ppk_encrypted_no_passphrase"}}}));
      c = ok("import.commit", {{"source", "putty"}, {"content", text}, {"passphrase", "errada"}});
      EXPECT_EQ(c["failures"], (ojson{{{"alias", name}, {"reason", "ppk_bad_passphrase"}}}));
      c = ok("import.commit", {{"source", "putty"}, {"content", text}, {"passphrase", SECRET_PASSPHRASE}});
      EXPECT_EQ(c["created"], 1) << c.dump();
      std::string pub = run({"ssh-keygen", "-y", "-P", SECRET_PASSPHRASE, "-f", path(name).string()});
      ojson key;
      for (auto& k : ok("keys.list"))
        if (k["id"] == identity_of(host(name))["ssh_key_id"]) key = k;
      ASSERT_TRUE(key.is_object());
      EXPECT_EQ(key["fingerprint"], fingerprint(dir.path(), pub));
      EXPECT_EQ(ok("health.ping"), "pong");
    }
  }
}

// A key file that fails in the middle of a chosen selection fails its own host only: the hosts
// before and after it are created and reported, and the same selection sent again (now with the
// passphrase) creates the failed host and none of the others a second time.
TEST_F(ImportTest, KeyFailureThenRetryCreatesNoHostTwice) {
  fs::path locked = ppk_of(dir.path(), "locked", "ed25519", 3, SECRET_PASSPHRASE);
  std::string text = reg({{"first", "1.example", 22, "ana", ""},
                          {"locked", "2.example", 22, "ana", locked.string()},
                          {"last", "3.example", 22, "ana", ""}});
  ojson params = {{"source", "putty"}, {"content", text}, {"selected", {0, 1, 2}}};
  ojson c = ok("import.commit", params);
  EXPECT_EQ(c["created"], 2);
  EXPECT_EQ(c["failed"], 1);
  EXPECT_EQ(c["failures"], (ojson{{{"alias", "locked"}, {"reason", "ppk_encrypted_no_passphrase"}}}));
  EXPECT_EQ(c["sync"], (ojson{{"synced", true}}));
  params["passphrase"] = SECRET_PASSPHRASE;
  c = ok("import.commit", params);
  EXPECT_EQ(c["created"], 1);
  EXPECT_EQ(c["skipped"], 2);
  EXPECT_EQ(c["failed"], 0);
  for (const char* label : {"first", "locked", "last"}) EXPECT_EQ(count_label(label), 1u) << label;
  EXPECT_EQ(ok("keys.list").size(), 1u);
  // A chosen duplicate under another name is still created: only the very same host is skipped.
  c = ok("import.commit", {{"source", "putty"}, {"content", reg({{"first-again", "1.example", 22, "ana", ""}})},
                           {"selected", {0}}});
  EXPECT_EQ(c["created"], 1);
}

TEST(ImportedHost, LogsInWithItsConvertedKey) {
  qvtest::TempDir dir("qv-import-ssh-");
  qvtest::Sshd sshd;
  struct Case {
    std::string name, type;
    int version;
    std::string passphrase;
  } cases[] = {{"ed", "ed25519", 3, SECRET_PASSPHRASE}, {"ec", "ecdsa", 2, ""}, {"rs", "rsa", 3, ""}};
  qvtest::SignedIn si;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path ppk = ppk_of(dir.path(), c.name, c.type, c.version, c.passphrase);
    sshd.authorize_key(run({"ssh-keygen", "-y", "-f", (dir.path() / c.name).string()}));
    std::string text = reg({{c.name, "127.0.0.1", sshd.port(), sshd.user(), ppk.string()}});
    ojson r = si.ctl->result("import.commit", {{"source", "putty"}, {"content", text}, {"passphrase", c.passphrase}, {"selected", {0}}});
    ASSERT_EQ(r["created"], 1) << r.dump();
    ojson id;
    for (auto& h : si.ctl->result("vault.list", {{"set_name", "host_set"}}))
      if (h["label"] == c.name) id = h["id"];
    auto first = si.ctl->call("term.open", {{"host_id", id}});
    ojson accepted = ojson::array();
    if (first.contains("error")) {
      ASSERT_EQ(first["error"]["code"], -32052) << first.dump();
      accepted.push_back(first["error"]["data"]["host_spec"]);
    }
    auto o = si.ctl->result("term.open", {{"host_id", id}, {"accepted_hosts", accepted}});
    auto ws = qvtest::inproc::attach(o);
    std::string seen;
    ws->send_text("echo lo\"\"gged-in-$USER\n");
    EXPECT_TRUE(qvtest::inproc::read_until(*ws, "logged-in-" + sshd.user(), seen)) << seen;
    si.ctl->result("term.close", {{"session_id", o["session_id"]}});
  }
}
