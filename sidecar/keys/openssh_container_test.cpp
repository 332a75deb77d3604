// The OpenSSH private-key container reader over keys made by ssh-keygen: every key type and cipher
// opens to the key ssh-keygen prints, its bcrypt_pbkdf agrees with python3-bcrypt's, and damaged,
// truncated, hostile and wrongly opened files give their fault, before any key derivation where the
// file's header already tells.
#include "keys/openssh_container.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "core/random.hpp"
#include "harness/sidecar.hpp"
#include "harness/sshd.hpp"
#include "keys/key_build.hpp"
#include "keys/bcrypt_pbkdf.hpp"
#include "term/ssh/hostkeys.hpp"
#include "keys/openssh_key.hpp"

using namespace qv::term;
using qvtest::TempDir;
using ojson = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

const std::string HEAD = "-----BEGIN OPENSSH PRIVATE KEY-----\n", TAIL = "-----END OPENSSH PRIVATE KEY-----\n";
const std::string PASS = "frase-Secreta-9";

std::string blob_of_text(const std::string& text) {
  std::string b64, blob;
  for (char c : text.substr(HEAD.size(), text.find("-----END") - HEAD.size()))
    if (c != '\n') b64 += c;
  EXPECT_TRUE(qv::base64_decode(b64, blob));
  return blob;
}

std::string text_of_blob(const std::string& blob) {
  std::string b64 = qv::base64_encode(blob), out = HEAD;
  for (size_t i = 0; i < b64.size(); i += 70) out += b64.substr(i, 70) + "\n";
  return out + TAIL;
}

uint32_t get_u32(const std::string& b, size_t at) {
  return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 | uint32_t(uint8_t(b[at + 2])) << 8 |
         uint8_t(b[at + 3]);
}
void put_u32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = char((v >> (24 - 8 * i)) & 0xff);
}

// Layout: where the fields of a container start (each at its length prefix).
struct Layout {
  size_t cipher, kdf, kdf_options, nkeys, pub, priv;
  std::string cipher_name, salt;
  uint32_t rounds = 0, priv_len = 0;
};
Layout layout_of(const std::string& b) {
  Layout l;
  size_t at = 15;
  auto skip = [&](size_t& field) {
    field = at;
    at += 4 + get_u32(b, at);
  };
  skip(l.cipher);
  l.cipher_name = b.substr(l.cipher + 4, get_u32(b, l.cipher));
  skip(l.kdf);
  skip(l.kdf_options);
  if (get_u32(b, l.kdf_options) > 0) {
    uint32_t salt_len = get_u32(b, l.kdf_options + 4);
    l.salt = b.substr(l.kdf_options + 8, salt_len);
    l.rounds = get_u32(b, l.kdf_options + 8 + salt_len);
  }
  l.nkeys = at;
  at += 4;
  skip(l.pub);
  l.priv = at;
  l.priv_len = get_u32(b, at);
  return l;
}

std::string rewrite(const std::string& text, const std::function<void(std::string&, const Layout&)>& edit) {
  std::string b = blob_of_text(text);
  Layout l = layout_of(b);
  edit(b, l);
  return text_of_blob(b);
}

// fault_of: how opening the text with the passphrase ends ("ok" for a key).
std::string fault_of(const std::string& text, const std::string& pass) {
  try {
    auto key = OpenSshContainer::parse(text).open(pass);
    return key ? "ok" : "no key";
  } catch (const KeyFileError& e) {
    switch (e.fault) {
      case KeyFault::NeedsPassphrase: return "needs passphrase";
      case KeyFault::BadPassphrase: return "bad passphrase";
      case KeyFault::Corrupt: return "corrupt";
      case KeyFault::Unsupported: return "unsupported";
    }
  }
  return "?";
}

struct Made {
  std::string text, public_line, fingerprint;
};

// make: a key of ssh-keygen, protected with PASS under cipher unless it is "none".
Made make(const fs::path& dir, const std::string& name, const std::vector<std::string>& type, const std::string& cipher,
          int rounds = 4) {
  fs::path f = dir / name;
  std::vector<std::string> argv = {"ssh-keygen", "-q", "-C", "x", "-f", f.string()};
  argv.insert(argv.end(), type.begin(), type.end());
  if (cipher == "none") {
    argv.insert(argv.end(), {"-N", ""});
  } else {
    argv.insert(argv.end(), {"-N", PASS, "-Z", cipher, "-a", std::to_string(rounds)});
  }
  qvtest::run_tool(argv);
  Made m;
  m.text = qvtest::read_text(f);
  m.public_line = qvtest::run_tool({"ssh-keygen", "-y", "-P", cipher == "none" ? "" : PASS, "-f", f.string()});
  std::string l = qvtest::run_tool({"ssh-keygen", "-l", "-E", "sha256", "-f", f.string() + ".pub"});
  m.fingerprint = l.substr(l.find(' ') + 1);
  m.fingerprint = m.fingerprint.substr(0, m.fingerprint.find(' '));
  return m;
}

std::string hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) out += d[c >> 4], out += d[c & 15];
  return out;
}

}  // namespace

TEST(OpenSshContainer, EveryTypeAndCipherOpensToItsKey) {
  TempDir dir;
  const std::vector<std::vector<std::string>> types = {
      {"-t", "ed25519"}, {"-t", "ecdsa", "-b", "256"}, {"-t", "ecdsa", "-b", "384"}, {"-t", "ecdsa", "-b", "521"},
      {"-t", "rsa", "-b", "2048"}};
  const std::vector<std::string> ciphers = {"none", "aes128-ctr", "aes192-ctr", "aes256-ctr",
                                            "aes128-cbc", "aes192-cbc", "aes256-cbc", "aes128-gcm@openssh.com",
                                            "aes256-gcm@openssh.com", "chacha20-poly1305@openssh.com"};
  ojson kdf_cases = ojson::array();
  std::vector<std::string> derived;
  int i = 0;
  for (const auto& type : types) {
    for (const auto& cipher : ciphers) {
      std::string what = type[1] + (type.size() > 2 ? type[3] : "") + " " + cipher;
      SCOPED_TRACE(what);
      Made m = make(dir.path(), "k" + std::to_string(i++), type, cipher);
      OpenSshContainer file = OpenSshContainer::parse(m.text);
      EXPECT_EQ(file.encrypted(), cipher != "none");
      key_build::Pkey key;
      ASSERT_NO_THROW(key = file.open(cipher == "none" ? "" : PASS));
      std::string blob = openssh_public_blob(key.get());
      EXPECT_EQ(openssh_type_name(key.get()) + " " + qv::base64_encode(blob), m.public_line.substr(0, m.public_line.find(" x")));
      EXPECT_EQ(fingerprint_of_blob(blob), m.fingerprint);
      if (cipher == "none") continue;
      EXPECT_EQ(fault_of(m.text, ""), "needs passphrase");
      EXPECT_EQ(fault_of(m.text, PASS + "x"), "bad passphrase");
      // The key's own derivation against the independent one.
      Layout l = layout_of(blob_of_text(m.text));
      size_t len = cipher.find("gcm") != std::string::npos ? (cipher.find("128") != std::string::npos ? 28 : 44)
                   : cipher.starts_with("chacha")          ? 64
                   : cipher.find("128") != std::string::npos ? 32
                   : cipher.find("192") != std::string::npos ? 40
                                                             : 48;
      kdf_cases.push_back({hex(PASS), hex(l.salt), len, l.rounds});
      derived.push_back(hex(bcrypt_pbkdf(PASS, l.salt, l.rounds, len)));
    }
  }
  const char* script =
      "import bcrypt, json, sys\n"
      "print(json.dumps([bcrypt.kdf(bytes.fromhex(p), bytes.fromhex(s), n, r, ignore_few_rounds=True).hex()\n"
      "                  for p, s, n, r in json.loads(sys.argv[1])]))\n";
  auto r = qvtest::run_program({"/usr/bin/python3", "-c", script, kdf_cases.dump()}, {});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ojson::parse(r.out), ojson(derived));
}

TEST(OpenSshContainer, DamagedTruncatedAndHostileFilesGiveTheirFault) {
  TempDir dir;
  Made plain = make(dir.path(), "plain", {"-t", "ed25519"}, "none");
  Made other = make(dir.path(), "other", {"-t", "ed25519"}, "none");
  Made rsa = make(dir.path(), "rsa", {"-t", "rsa", "-b", "2048"}, "none");
  Made ctr = make(dir.path(), "ctr", {"-t", "ed25519"}, "aes256-ctr");
  Made gcm = make(dir.path(), "gcm", {"-t", "ecdsa"}, "aes256-gcm@openssh.com");
  Made chacha = make(dir.path(), "chacha", {"-t", "ed25519"}, "chacha20-poly1305@openssh.com");
  Made cbc3 = make(dir.path(), "3des", {"-t", "ed25519"}, "3des-cbc");
  auto with_rounds = [&](const Made& m, uint32_t n) {
    return rewrite(m.text, [&](std::string& b, const Layout& l) { put_u32(b, l.kdf_options + 8 + l.salt.size(), n); });
  };
  auto flip = [](const Made& m, const std::function<size_t(const std::string&, const Layout&)>& at) {
    return rewrite(m.text, [&](std::string& b, const Layout& l) { b[at(b, l)] ^= 0x01; });
  };
  std::string blob = blob_of_text(plain.text);
  struct Case {
    std::string what, text, pass, fault;
  };
  std::vector<Case> cases = {
      {"as made", plain.text, "", "ok"},
      {"passphrase given for an unencrypted file is not used", plain.text, "anything", "ok"},
      {"check integers differ", flip(plain, [](auto&, auto& l) { return l.priv + 4; }), "", "corrupt"},
      {"padding damaged", flip(plain, [](auto& b, auto& l) { return l.priv + 4 + l.priv_len - 1; }), "", "corrupt"},
      {"private type name damaged", flip(plain, [](auto&, auto& l) { return l.priv + 4 + 8 + 4 + 5; }), "", "corrupt"},
      {"public key of the private half damaged", flip(plain, [](auto&, auto& l) { return l.priv + 4 + 8 + 15 + 4 + 3; }),
       "", "corrupt"},
      {"public section of another key",
       rewrite(plain.text,
               [&](std::string& b, const Layout& l) {
                 Layout o = layout_of(blob_of_text(other.text));
                 b.replace(l.pub, l.priv - l.pub, blob_of_text(other.text).substr(o.pub, o.priv - o.pub));
               }),
       "", "corrupt"},
      {"RSA coefficient damaged",
       rewrite(rsa.text,
               [&](std::string& b, const Layout& l) {
                 // check ints, type, n, e, d: then q^-1 mod p
                 size_t at = l.priv + 4 + 8;
                 for (int f = 0; f < 4; ++f) at += 4 + get_u32(b, at);
                 b[at + 4 + 10] ^= 0x01;
               }),
       "", "corrupt"},
      {"trailing byte", text_of_blob(blob + "\x01"), "", "corrupt"},
      {"truncated in the private section", text_of_blob(blob.substr(0, blob.size() - 9)), "", "corrupt"},
      {"truncated in the header", text_of_blob(blob.substr(0, 30)), "", "corrupt"},
      {"truncated text", plain.text.substr(0, plain.text.size() / 2), "", "corrupt"},
      {"no begin line", plain.text.substr(HEAD.size()), "", "corrupt"},
      {"not Base64", HEAD + "AAAA!!!!\n" + TAIL, "", "corrupt"},
      {"two keys", rewrite(plain.text, [](std::string& b, const Layout& l) { put_u32(b, l.nkeys, 2); }), "",
       "unsupported"},
      {"wrong passphrase, ctr", ctr.text, "nope", "bad passphrase"},
      {"damaged check integers, ctr", flip(ctr, [](auto&, auto& l) { return l.priv + 4 + 1; }), PASS,
       "bad passphrase"},
      {"damaged tag, gcm", flip(gcm, [](auto& b, auto&) { return b.size() - 1; }), PASS, "bad passphrase"},
      {"damaged text, chacha20-poly1305", flip(chacha, [](auto&, auto& l) { return l.priv + 4 + 20; }), PASS,
       "bad passphrase"},
      {"truncated, gcm", text_of_blob(blob_of_text(gcm.text).substr(0, blob_of_text(gcm.text).size() - 8)), PASS,
       "corrupt"},
      {"rounds at the limit", with_rounds(ctr, MAX_BCRYPT_ROUNDS), "", "needs passphrase"},
      {"rounds one over the limit", with_rounds(ctr, MAX_BCRYPT_ROUNDS + 1), PASS, "unsupported"},
      {"rounds without end", with_rounds(ctr, 0xffffffffu), PASS, "unsupported"},
      {"zero rounds", with_rounds(ctr, 0), PASS, "corrupt"},
      {"cipher not read here", cbc3.text, PASS, "unsupported"},
      {"unknown key derivation",
       rewrite(ctr.text, [](std::string& b, const Layout& l) { b.replace(l.kdf + 4, 6, "scrypt"); }), PASS,
       "unsupported"},
      {"encrypted without a key derivation",
       rewrite(ctr.text,
               [](std::string& b, const Layout& l) {
                 b.replace(l.kdf, l.nkeys - l.kdf, std::string("\0\0\0\4none\0\0\0\0", 12));
               }),
       PASS, "corrupt"},
  };
  for (const auto& c : cases) EXPECT_EQ(fault_of(c.text, c.pass), c.fault) << c.what;
  // A file that could never be derived fails before any derivation: parsing alone refuses it.
  EXPECT_THROW(OpenSshContainer::parse(with_rounds(ctr, 0xffffffffu)), KeyFileError);
}
