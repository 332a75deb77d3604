// The key loader: private keys made by ssh-keygen and puttygen, texts that are no keys, and OpenSSH
// containers made to hurt the reader.
#include "keys/loader.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "core/random.hpp"
#include "core/spawn.hpp"
#include "harness/rpc_code.hpp"
#include "harness/sidecar.hpp"
#include "harness/sshd.hpp"
#include "keys/openssh_container.hpp"
#include "rpc/page_errors.hpp"

using namespace qv::term;
using qvtest::TempDir;
namespace fs = std::filesystem;

namespace {

// A public key line: text of a key, but not a private one.
const char* ED_LINE = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKZ0d0bhEwzuPjXJjhoAefwDgh3cFnjOIEAU8oTNAyuS";

using qvtest::rpc_code;

using qv::rpc::ERR_INVALID_KEY;
using qv::rpc::ERR_KEY_PASSPHRASE;

}  // namespace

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
  std::string blob;
  EXPECT_TRUE(qv::base64_decode(b64, blob));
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
