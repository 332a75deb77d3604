// OpenSSH-format private keys made by ssh-keygen (every key type and every cipher it offers) and by
// puttygen, through both users of the container reader: the import conversion gives the public line
// and fingerprint ssh-keygen prints for the same file, the key loader gives the same key, and the
// converted key signs in to a real sshd. Refusals give their codes on both paths.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "core/random.hpp"
#include "app/errors.hpp"
#include "harness/sidecar.hpp"
#include "importers/key_testing.hpp"
#include "importers/keyfile.hpp"
#include "ssh/ssh_util.hpp"
#include "keys/openssh_container.hpp"
#include "harness/rpc_code.hpp"

using namespace qvtest;
namespace imp = qv::importers;

namespace {

const std::string PASS = "Frase-de-teste-73";

std::string word(const std::string& text, int n) {
  std::istringstream in(text);
  std::string w;
  for (int i = 0; i <= n; ++i)
    if (!(in >> w)) return "";
  return w;
}

using qvtest::rpc_code;
using qv::importers::testing::ppk_code;

struct KeyCase {
  std::string what;
  fs::path file;
  bool encrypted;
};

}  // namespace

TEST(OpenSshKeys, EveryTypeAndCipherConvertsLoadsAndSignsIn) {
  TempDir dir("qv-openssh-keys-");
  Sshd sshd;
  fs::path passfile = dir.path() / "pass";
  std::ofstream(passfile) << PASS << "\n";
  const std::vector<std::vector<std::string>> types = {
      {"-t", "ed25519"}, {"-t", "ecdsa", "-b", "256"}, {"-t", "ecdsa", "-b", "384"}, {"-t", "ecdsa", "-b", "521"},
      {"-t", "rsa", "-b", "2048"}};
  const std::vector<std::string> ciphers = {"none", "aes128-ctr", "aes192-ctr", "aes256-ctr",
                                            "aes128-cbc", "aes192-cbc", "aes256-cbc", "aes128-gcm@openssh.com",
                                            "aes256-gcm@openssh.com", "chacha20-poly1305@openssh.com"};
  std::vector<KeyCase> cases;
  int i = 0;
  for (const auto& type : types) {
    std::string kind = type[1] + (type.size() > 2 ? type[3] : "");
    for (const auto& cipher : ciphers) {
      fs::path f = dir.path() / ("k" + std::to_string(i++));
      std::vector<std::string> argv = {"ssh-keygen", "-q", "-C", "made here", "-f", f.string()};
      argv.insert(argv.end(), type.begin(), type.end());
      if (cipher == "none") argv.insert(argv.end(), {"-N", ""});
      else argv.insert(argv.end(), {"-N", PASS, "-Z", cipher, "-a", "4"});
      run_tool(argv);
      cases.push_back({"ssh-keygen " + kind + " " + cipher, f, cipher != "none"});
    }
    // puttygen's export in the same format ("OpenSSH new format"), unprotected and protected.
    fs::path ppk = dir.path() / ("p" + std::to_string(i) + ".ppk");
    std::vector<std::string> gen = {"puttygen", "-q", "-t", type[1], "-o", ppk.string(), "--new-passphrase", "/dev/null"};
    if (type.size() > 2) gen.insert(gen.end(), {"-b", type[3]});
    run_tool(gen);
    for (bool enc : {false, true}) {
      fs::path f = dir.path() / ("k" + std::to_string(i++));
      run_tool({"puttygen", ppk.string(), "-O", "private-openssh-new", "-o", f.string(), "--new-passphrase",
                enc ? passfile.string() : "/dev/null"});
      cases.push_back({"puttygen " + kind + (enc ? " encrypted" : ""), f, enc});
    }
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string data = read_text(c.file);
    ASSERT_NE(data.find("-----BEGIN OPENSSH PRIVATE KEY-----"), std::string::npos);
    std::string pass = c.encrypted ? PASS : "";
    std::string pub = run_tool({"ssh-keygen", "-y", "-P", pass, "-f", c.file.string()});
    fs::path pubf = c.file.string() + ".check.pub";
    std::ofstream(pubf) << pub;
    std::string fp = word(run_tool({"ssh-keygen", "-l", "-E", "sha256", "-f", pubf.string()}), 1);
    ASSERT_EQ(fp.rfind("SHA256:", 0), 0u);

    // Import conversion.
    imp::KeyConversion conv;
    ASSERT_EQ(ppk_code([&] { conv = imp::keyfile::convert(data, c.encrypted ? std::optional(pass) : std::nullopt); }),
              "ok");
    EXPECT_EQ(conv.public_openssh, word(pub, 0) + " " + word(pub, 1));
    std::string blob;
    ASSERT_TRUE(qv::base64_decode(word(conv.public_openssh, 1), blob));
    EXPECT_EQ(term::fingerprint_of_blob(blob), fp);
    EXPECT_FALSE(term::OpenSshContainer::parse(conv.private_pem).encrypted());

    // The key loader reads the original with its passphrase to the same key.
    auto loaded = term::load_pkey(data, c.encrypted ? std::optional(pass) : std::nullopt);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->public_blob(), blob);
    EXPECT_EQ(term::fingerprint(*loaded), fp);

    // The converted key signs in.
    sshd.authorize_key(pub);
    auto o = opts_for(sshd);
    o.password.reset();
    o.key = term::load_pkey(conv.private_pem);
    auto conn = term::SshConnection::connect(o);
    auto ch = conn->open_exec("echo signed-in");
    EXPECT_EQ(read_all(*ch), "signed-in\n");

    if (!c.encrypted) continue;
    EXPECT_EQ(ppk_code([&] { imp::keyfile::convert(data); }), imp::PPK_NO_PASSPHRASE);
    EXPECT_EQ(ppk_code([&] { imp::keyfile::convert(data, std::string("errada")); }), imp::PPK_BAD_PASSPHRASE);
    EXPECT_EQ(rpc_code([&] { term::load_pkey(data); }), qv::rpc::ERR_KEY_PASSPHRASE);
    EXPECT_EQ(rpc_code([&] { term::load_pkey(data, std::string("errada")); }), qv::rpc::ERR_INVALID_KEY);
    EXPECT_TRUE(imp::keyfile::inspect(data).encrypted);
  }
}

// Damaged, truncated and hostile files give the import's and the loader's codes.
TEST(OpenSshKeys, RefusalsGiveTheirCodes) {
  TempDir dir("qv-openssh-bad-");
  fs::path plain = dir.path() / "plain", enc = dir.path() / "enc";
  run_tool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", plain.string()});
  run_tool({"ssh-keygen", "-q", "-t", "ed25519", "-N", PASS, "-Z", "aes256-gcm@openssh.com", "-f", enc.string()});
  auto edit = [](const fs::path& f, const std::function<void(std::string&)>& change) {
    std::string text = read_text(f), head = "-----BEGIN OPENSSH PRIVATE KEY-----\n", b64, blob;
    for (char ch : text.substr(head.size(), text.find("-----END") - head.size()))
      if (ch != '\n') b64 += ch;
    EXPECT_TRUE(qv::base64_decode(b64, blob));
    change(blob);
    return head + qv::base64_encode(blob) + "\n-----END OPENSSH PRIVATE KEY-----\n";
  };
  auto at_private = [](const std::string& b) {
    // magic, cipher, kdf, options, key count, public section: then the private section's length.
    size_t at = 15;
    auto len = [&](size_t p) {
      return size_t(uint8_t(b[p])) << 24 | size_t(uint8_t(b[p + 1])) << 16 | size_t(uint8_t(b[p + 2])) << 8 |
             size_t(uint8_t(b[p + 3]));
    };
    for (int f = 0; f < 3; ++f) at += 4 + len(at);
    at += 4;
    at += 4 + len(at);
    return at;
  };
  auto rounds = [&](uint32_t n) {
    return edit(enc, [&](std::string& b) {
      size_t at = b.find("bcrypt") + 6 + 4;
      size_t salt = size_t(uint8_t(b[at + 3]));
      for (int k = 0; k < 4; ++k) b[at + 4 + salt + size_t(k)] = char((n >> (24 - 8 * k)) & 0xff);
    });
  };
  struct Case {
    std::string what, data;
    std::optional<std::string> pass;
    std::string import_code;
    int loader_code;
  } cases[] = {
      {"wrong passphrase", read_text(enc), "errada", imp::PPK_BAD_PASSPHRASE, qv::rpc::ERR_INVALID_KEY},
      {"no passphrase", read_text(enc), std::nullopt, imp::PPK_NO_PASSPHRASE, qv::rpc::ERR_KEY_PASSPHRASE},
      {"damaged check integers", edit(plain, [&](std::string& b) { b[at_private(b) + 4 + 2] ^= 0x10; }), std::nullopt,
       imp::PPK_CORRUPT, qv::rpc::ERR_INVALID_KEY},
      {"truncated", edit(plain, [](std::string& b) { b.resize(b.size() - 20); }), std::nullopt, imp::PPK_CORRUPT,
       qv::rpc::ERR_INVALID_KEY},
      {"truncated, protected", edit(enc, [](std::string& b) { b.resize(b.size() - 20); }), PASS, imp::PPK_CORRUPT,
       qv::rpc::ERR_INVALID_KEY},
      {"rounds over the limit", rounds(term::MAX_BCRYPT_ROUNDS + 1), PASS, imp::PPK_UNSUPPORTED, qv::rpc::ERR_INVALID_KEY},
      {"rounds without end", rounds(0xffffffffu), PASS, imp::PPK_UNSUPPORTED, qv::rpc::ERR_INVALID_KEY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ppk_code([&] { imp::keyfile::convert(c.data, c.pass); }), c.import_code);
    EXPECT_EQ(rpc_code([&] { term::load_pkey(c.data, c.pass); }), c.loader_code);
  }
}
