// Key generation and import, checked against what ssh-keygen prints for the same keys; keys made by
// ssh-keygen and openssl in PEM and OpenSSH encodings, encrypted and not; DSA refused.
#include <sys/stat.h>

#include <openssl/evp.h>

#include <fstream>
#include <sstream>

#include "harness/sidecar.hpp"
#include "vault/vault_fixture.hpp"

using namespace vaulttest;

namespace {

// A file that cannot be read gives an empty string, so the failure shows up in the caller's
// comparison.
std::string read_text(const fs::path& p) { return qv::read_file(p).value_or(""); }

// ssh-keygen refuses a private key file that others can read, hence the mode 0600. The temporary
// stream has closed the file before the mode is set.
void write_private(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
  ::chmod(p.c_str(), 0600);
}

// run: a tool's standard output; fails the test when it exits non-zero.
std::string run(const std::vector<std::string>& argv) {
  auto r = qvtest::run_program(argv, {});
  EXPECT_EQ(r.status, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << " " << r.out;
  return r.out;
}

// first_two: the key type and Base64 fields of a public line.
std::string first_two(const std::string& line) {
  // Dropping the comment lets lines from different tools be compared, since each may end in
  // another comment or none. A missing field stays empty: "ssh-rsa" alone gives "ssh-rsa " with
  // the trailing space.
  std::istringstream in(line);
  std::string a, b;
  in >> a >> b;
  return a + " " + b;
}

// ssh_keygen_fingerprint: the SHA256 fingerprint ssh-keygen prints for a private key file.
std::string ssh_keygen_fingerprint(const fs::path& key, const std::string& pass = "") {
  // The public line is derived from the private key itself, not read from a .pub file beside it,
  // so the fingerprint belongs to the key that was imported. The .pub.check name keeps the .pub
  // file written by ssh-keygen intact.
  std::string pub = run({"ssh-keygen", "-y", "-P", pass, "-f", key.string()});
  fs::path pubf = key.string() + ".pub.check";
  std::ofstream(pubf) << pub;
  std::istringstream out(run({"ssh-keygen", "-l", "-E", "sha256", "-f", pubf.string()}));
  // ssh-keygen -l prints the bit count first and the fingerprint second, as in "256 SHA256:...".
  std::string bits, fp;
  out >> bits >> fp;
  return fp;
}

// openssl_ed25519_reference: the SSH public line (type and Base64) and fingerprint of an Ed25519
// key in PKCS#8 form, from the raw public key openssl prints (ssh-keygen cannot read that form).
std::pair<std::string, std::string> openssl_ed25519_reference(const fs::path& key, const std::string& pass) {
  std::string der = run({"openssl", "pkey", "-in", key.string(), "-passin", "pass:" + pass, "-pubout", "-outform", "DER"});
  EXPECT_GE(der.size(), 32u);
  // The DER form of an Ed25519 public key is a fixed header followed by the 32 raw key bytes, so
  // the tail is the key.
  std::string raw = der.substr(der.size() - 32);
  // SSH strings carry a four-byte big-endian length in front: 11, the length of "ssh-ed25519",
  // becomes 00 00 00 0b. The finished blob has 4 + 11 + 4 + 32 = 51 bytes.
  auto be32 = [](size_t n) { return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)}; };
  std::string blob = be32(11) + "ssh-ed25519" + be32(32) + raw;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(blob.data(), blob.size(), md, &len, EVP_sha256(), nullptr);
  auto b64 = [](const unsigned char* d, size_t n) {
    // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte. The 32-byte digest
    // needs 4 * 11 = 44 characters, so the buffer has 45 and is cut back to the 44 reported.
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    int w = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), d, int(n));
    out.resize(size_t(w));
    return out;
  };
  // ssh-keygen prints fingerprints without Base64 padding; the 44 characters of a SHA-256 digest
  // end in one '=', which leaves 43.
  std::string fp = b64(md, len);
  while (!fp.empty() && fp.back() == '=') fp.pop_back();
  return {"ssh-ed25519 " + b64(reinterpret_cast<const unsigned char*>(blob.data()), blob.size()), "SHA256:" + fp};
}

// Gives each test its own directory for key files, apart from the store. stored_private goes to
// the stored record because the listing leaves the private key out.
class KeysTest : public VaultTest {
 protected:
  qvtest::TempDir dir{"qv-keys-"};
  fs::path path(const std::string& name) { return dir.path() / name; }
  std::string stored_private(const ojson& id) { return record("sshkeycrypt_set", id)["private_key"].get<std::string>(); }
};

}  // namespace

// Takes each generated private key out of the store and has ssh-keygen derive the public line,
// size and fingerprint from it, so the backend's reply is checked by an independent reader.
TEST_P(KeysTest, GeneratedKeysLoadInSshKeygen) {
  struct Case {
    ojson params;
    std::string type_name, type;
    int bits;
  };
  // The type is matched without regard to case, and bits may come as a string. Missing bits and
  // bits that are no number both fall back to 3072.
  std::vector<Case> cases = {
      {{{"label", "laptop"}, {"type", "ed25519"}}, "ssh-ed25519", "ed25519", 256},
      {{{"label", "rsa default"}, {"type", "RSA"}}, "ssh-rsa", "rsa", 3072},
      {{{"label", "rsa2k"}, {"type", "rsa"}, {"bits", "2048"}}, "ssh-rsa", "rsa", 2048},
      {{{"label", "rsa-abc"}, {"type", "rsa"}, {"bits", "abc"}}, "ssh-rsa", "rsa", 3072},
  };
  for (const Case& c : cases) {
    ojson r = ok("keys.generate", c.params);
    std::string label = c.params["label"];
    std::string line = r["public_key"];
    EXPECT_EQ(line.rfind(c.type_name + " ", 0), 0u) << line;
    // The label is compared as the tail of the line, not as a third field, because it may hold a
    // space: for "rsa default", 11 characters, the last 12 must be a space and the label.
    EXPECT_EQ(line.substr(line.size() - label.size() - 1), " " + label) << line;
    EXPECT_EQ(r["type"], c.type);
    EXPECT_EQ(r["sync"].dump(), R"({"synced":false,"pending":true})");
    std::string fp = r["fingerprint"];
    EXPECT_EQ(fp.rfind("SHA256:", 0), 0u);
    EXPECT_NE(fp.back(), '=');

    // Both 3072-bit RSA cases use the name gen-rsa3072; the second write replaces the first, whose
    // checks are finished by then.
    fs::path f = path("gen-" + c.type + std::to_string(c.bits));
    write_private(f, stored_private(r["id"]));
    EXPECT_EQ(first_two(run({"ssh-keygen", "-y", "-f", f.string()})), first_two(line));
    std::istringstream l(run({"ssh-keygen", "-l", "-E", "sha256", "-f", f.string()}));
    int bits = 0;
    std::string kfp;
    l >> bits >> kfp;
    EXPECT_EQ(bits, c.bits) << label;
    EXPECT_EQ(kfp, fp) << label;
    // The list shows the same key without its private part.
    ojson listed;
    // If the key is not listed, listed stays null and the comparison below fails. Comparing the
    // whole dump also rules out extra fields, such as a private key, and fixes the field order.
    for (const ojson& k : ok("keys.list"))
      if (k["id"] == r["id"]) listed = k;
    EXPECT_EQ(listed.dump(), ojson({{"id", r["id"]}, {"label", label}, {"public_key", line}, {"fingerprint", fp}, {"type", c.type}}).dump());
  }
  struct Bad {
    ojson params;
    std::string message;
  };
  // A missing type is refused like an unknown one. The 1024-bit case also shows that bits is
  // accepted as a number, since the refusal is about its size.
  for (const Bad& b : std::vector<Bad>{{{{"label", "x"}, {"type", "RSA"}, {"bits", 1024}}, "rsa_bits_too_small"},
                                       {{{"label", "x"}, {"type", "dsa"}}, "unsupported_key_type"},
                                       {{{"label", "x"}}, "unsupported_key_type"}}) {
    ojson e = err("keys.generate", b.params);
    EXPECT_EQ(e.value("code", 0), -32045) << b.params.dump();
    EXPECT_EQ(e.value("message", ""), b.message) << b.params.dump();
  }
}

// Each source is made by an outside tool, and the expected line and fingerprint come from outside
// the backend too. An encrypted key is tried without a passphrase, with a wrong one and then with
// the right one.
TEST_P(KeysTest, ImportedKeysGiveSshKeygenFingerprints) {
  const std::string pass = "correct horse";
  struct Source {
    std::string name;
    std::vector<std::string> make;  // command with {f} for the file, {p} for the passphrase
    bool encrypted;
    std::string type;
  };
  std::vector<Source> sources = {
      {"ed25519-openssh", {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "c", "-f", "{f}"}, false, "ed25519"},
      {"ed25519-openssh-enc", {"ssh-keygen", "-q", "-t", "ed25519", "-N", "{p}", "-f", "{f}"}, true, "ed25519"},
      {"ecdsa-openssh", {"ssh-keygen", "-q", "-t", "ecdsa", "-b", "384", "-N", "", "-f", "{f}"}, false, "ecdsa"},
      {"ecdsa-pem", {"ssh-keygen", "-q", "-t", "ecdsa", "-m", "PEM", "-N", "", "-f", "{f}"}, false, "ecdsa"},
      {"rsa-openssh-enc", {"ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-N", "{p}", "-f", "{f}"}, true, "rsa"},
      {"rsa-pem", {"ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-m", "PEM", "-N", "", "-f", "{f}"}, false, "rsa"},
      {"rsa-pem-enc", {"ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-m", "PEM", "-N", "{p}", "-f", "{f}"}, true, "rsa"},
      {"rsa-pkcs8", {"ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-m", "PKCS8", "-N", "", "-f", "{f}"}, false, "rsa"},
      {"openssl-ed25519", {"openssl", "genpkey", "-algorithm", "ed25519", "-out", "{f}"}, false, "ed25519"},
      {"openssl-ed25519-enc", {"openssl", "genpkey", "-algorithm", "ed25519", "-aes-256-cbc", "-pass", "pass:{p}", "-out", "{f}"}, true, "ed25519"},
      {"openssl-rsa-trad", {"openssl", "genrsa", "-traditional", "-out", "{f}", "2048"}, false, "rsa"},
      {"openssl-rsa-trad-enc", {"openssl", "genrsa", "-traditional", "-aes128", "-passout", "pass:{p}", "-out", "{f}", "2048"}, true, "rsa"},
      {"openssl-ec-sec1", {"openssl", "ecparam", "-genkey", "-name", "prime256v1", "-noout", "-out", "{f}"}, false, "ecdsa"},
  };
  for (const Source& s : sources) {
    SCOPED_TRACE(s.name);
    fs::path f = path(s.name);
    std::vector<std::string> argv;
    for (std::string a : s.make) {
      // {f} has to be a whole argument, while {p} may stand inside one: "pass:{p}" becomes
      // "pass:correct horse", still a single argument despite the space.
      if (a == "{f}") a = f.string();
      if (auto i = a.find("{p}"); i != std::string::npos) a.replace(i, 3, pass);
      argv.push_back(a);
    }
    run(argv);
    ::chmod(f.c_str(), 0600);
    std::string text = read_text(f);
    // ssh-keygen reads every form here except openssl's PKCS#8 Ed25519 keys.
    bool pkcs8_ed25519 = s.name.rfind("openssl-ed25519", 0) == 0;
    // An unencrypted key gets an explicit empty passphrase, so that ssh-keygen has no reason to
    // ask for one.
    std::string p = s.encrypted ? pass : "";
    std::string expected_line = pkcs8_ed25519 ? openssl_ed25519_reference(f, p).first
                                              : first_two(run({"ssh-keygen", "-y", "-P", p, "-f", f.string()}));
    std::string expected_fp = pkcs8_ed25519 ? openssl_ed25519_reference(f, p).second : ssh_keygen_fingerprint(f, p);
    // Stops the test if the reference tool gave no usable fingerprint, as the comparisons below
    // would mean nothing.
    ASSERT_EQ(expected_fp.rfind("SHA256:", 0), 0u) << expected_fp;
    if (s.encrypted) {
      // No passphrase and a wrong passphrase have different codes, so a client can tell when to
      // ask for one and when to report a bad key.
      EXPECT_EQ(err("keys.import", {{"label", s.name}, {"private_key", text}}).dump(),
                R"({"code":-32056,"message":"key_passphrase_required"})");
      EXPECT_EQ(err("keys.import", {{"label", s.name}, {"private_key", text}, {"passphrase", "wrong"}}).value("code", 0), -32060);
    }
    ojson r = ok("keys.import", {{"label", s.name}, {"private_key", text}, {"passphrase", s.encrypted ? pass : ""}});
    EXPECT_EQ(r["fingerprint"], expected_fp);
    EXPECT_EQ(r["type"], s.type);
    EXPECT_EQ(first_two(r["public_key"]), expected_line);
    EXPECT_EQ(stored_private(r["id"]), text) << "the pasted text is stored as it is (still protected)";
  }
}

// OpenSSH-format keys protected with the ciphers that the SSH library's own key reader crashes on
// (AES-GCM and ChaCha20-Poly1305): without the passphrase, with a wrong one and with the right one,
// the backend keeps running and answers: -32056, -32060, and the key stored still protected.
TEST_P(KeysTest, KeysUnderAeadCiphersKeepTheBackendRunning) {
  // Three ciphers with three key types make nine keys, all sent to the same backend, so a crash on
  // one would also show in the calls that follow.
  const std::string pass = "aead pass";
  for (std::string cipher : {"aes256-gcm@openssh.com", "aes128-gcm@openssh.com", "chacha20-poly1305@openssh.com"}) {
    for (std::string type : {"ed25519", "ecdsa", "rsa"}) {
      SCOPED_TRACE(type + " " + cipher);
      // Type and cipher together make the name unique; ssh-keygen asks before it overwrites an
      // existing file.
      fs::path f = path(type + "-" + cipher);
      std::vector<std::string> argv = {"ssh-keygen", "-q", "-t", type, "-N", pass, "-Z", cipher, "-f", f.string()};
      // The size is given for RSA alone: Ed25519 has a fixed size, and 2048 is no valid ECDSA
      // curve size.
      if (type == "rsa") argv.insert(argv.end(), {"-b", "2048"});
      run(argv);
      std::string text = read_text(f);
      EXPECT_EQ(err("keys.import", {{"label", "k"}, {"private_key", text}}).dump(),
                R"({"code":-32056,"message":"key_passphrase_required"})");
      EXPECT_EQ(err("keys.import", {{"label", "k"}, {"private_key", text}, {"passphrase", "wrong"}}).dump(),
                R"({"code":-32060,"message":"invalid_key"})");
      ojson r = ok("keys.import", {{"label", "k"}, {"private_key", text}, {"passphrase", pass}});
      EXPECT_EQ(r["fingerprint"], ssh_keygen_fingerprint(f, pass));
      EXPECT_EQ(first_two(r["public_key"]), first_two(run({"ssh-keygen", "-y", "-P", pass, "-f", f.string()})));
      EXPECT_EQ(stored_private(r["id"]), text);
      EXPECT_EQ(ok("health.ping"), "pong");
    }
  }
}

TEST_P(KeysTest, ImportRefusalsAndTheSuppliedPublicLine) {
  fs::path dsa = path("dsa"), dsa_pem = path("dsa-pem"), a = path("a"), b = path("b");
  // DSA keys from both tools are tried, so that the refusal does not depend on which one wrote the
  // file.
  run({"ssh-keygen", "-q", "-t", "dsa", "-N", "", "-f", dsa.string()});
  run({"openssl", "dsaparam", "-genkey", "-noout", "-out", dsa_pem.string(), "1024"});
  for (const fs::path& p : {dsa, dsa_pem})
    EXPECT_EQ(err("keys.import", {{"label", "d"}, {"private_key", read_text(p)}}).dump(), R"({"code":-32060,"message":"invalid_key"})")
        << p;
  EXPECT_EQ(err("keys.import", {{"label", "junk"}, {"private_key", "not a key"}}).value("message", ""), "invalid_key");

  run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "me@a", "-f", a.string()});
  // The second key supplies a public line that is well formed but belongs to another private key.
  run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", b.string()});
  // The files end in a newline. It is taken off pub_a because the stored line is expected without
  // surrounding blanks.
  std::string pub_a = read_text(a.string() + ".pub"), pub_b = read_text(b.string() + ".pub");
  while (!pub_a.empty() && pub_a.back() == '\n') pub_a.pop_back();
  // Its own public line (with its comment) is stored as given.
  ojson r = ok("keys.import", {{"label", "a"}, {"private_key", read_text(a)}, {"public_key", "  " + pub_a + "\n"}});
  // The blanks and the newline added around the line are gone, but its comment "me@a" stays and is
  // not replaced by the label "a".
  EXPECT_EQ(r["public_key"], pub_a);
  EXPECT_EQ(record("sshkeycrypt_set", r["id"])["public_key"], pub_a);
  // Another key's public line, or text that is no public line, is refused before anything is stored.
  size_t n = records("sshkeycrypt_set").size();
  // The three lines fail for different reasons: a key that does not match, no Base64 field, and a
  // field that is not Base64.
  for (const std::string& bad : {pub_b, std::string("ssh-ed25519"), std::string("ssh-ed25519 !!!")}) {
    ojson e = err("keys.import", {{"label", "a"}, {"private_key", read_text(a)}, {"public_key", bad}});
    EXPECT_EQ(e.dump(), R"({"code":-32041,"message":"validation_error","data":{"field":"public_key"}})") << bad;
  }
  // The count taken before the loop must still hold, so a refused import leaves no partial record
  // behind.
  EXPECT_EQ(records("sshkeycrypt_set").size(), n);
}

TEST_P(KeysTest, ListDeleteAndStoredLines) {
  // Each expect_syncs below is measured from this baseline, not from the previous check, so its
  // number is the running total: 1 after the key, 2 after the identity, 3 after the delete.
  int64_t n0 = be->syncs_scheduled();
  ojson k = ok("keys.generate", {{"label", "k"}, {"type", "ed25519"}});
  expect_syncs(n0, 1);
  // With an empty label, the identity is named by its username "u" in the in_use error.
  ok("vault.create_identity", {{"username", "u"}, {"label", ""}, {"ssh_key_id", k["id"]}});
  EXPECT_EQ(err("keys.delete", {{"id", k["id"]}}).dump(), R"({"code":-32043,"message":"in_use","data":{"identities":["u"]}})");
  expect_syncs(n0, 2);  // the identity's; a refused delete schedules nothing
  // Stored lines that are not usable show an empty fingerprint.
  be->edit_store([&](ojson& doc) {
    // These records are written straight into the store because they lack fields or hold broken
    // key text. With the generated key they make the four entries expected below.
    doc["sshkeycrypt_set"].push_back({{"remote_instance", nullptr}, {"label", "bare"}, {"public_key", "ssh-rsa"}, {"id", 61}});
    doc["sshkeycrypt_set"].push_back({{"remote_instance", nullptr}, {"label", "bad"}, {"public_key", "ssh-rsa AAAA!x"}, {"id", 62}});
    doc["sshkeycrypt_set"].push_back({{"remote_instance", nullptr}, {"id", 63}});
  });
  ojson list = ok("keys.list");
  expect_syncs(n0, 2);  // nor does a listing
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0]["id"], k["id"]);
  // The type comes from the first word of the public line, so "ssh-rsa" without key data still
  // shows as rsa, while a record with no public line shows "?".
  EXPECT_EQ(list[1].dump(), R"({"id":61,"label":"bare","public_key":"ssh-rsa","fingerprint":"","type":"rsa"})");
  EXPECT_EQ(list[2]["fingerprint"], "");
  EXPECT_EQ(list[3].dump(), R"({"id":63,"label":"","public_key":"","fingerprint":"","type":"?"})");
  // No identity uses key 61, so its delete goes through and schedules the third sync; deleting it
  // again reports that it is not found.
  EXPECT_EQ(ok("keys.delete", {{"id", 61}}).dump(), R"({"ok":true,"sync":{"synced":false,"pending":true}})");
  expect_syncs(n0, 3);
  EXPECT_EQ(err("keys.delete", {{"id", 61}}).value("code", 0), -32042);
}

VAULT_BACKENDS(KeysTest);
