// Key files made at test time by puttygen, ssh-keygen and openssl: each converts to a key whose
// fingerprint is the one the making tool and ssh-keygen print, and refusals give their codes.
#include "importers/keyfile.hpp"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/files.hpp"
#include "core/random.hpp"
#include "app/errors.hpp"
#include "harness/sidecar.hpp"
#include "keys/keygen.hpp"
#include "term/ssh/hostkeys.hpp"
#include "keys/key_build.hpp"
#include "keys/pkcs8_check.hpp"
#include "importers/key_testing.hpp"

using namespace qv::importers;
namespace fs = std::filesystem;

using qv::importers::testing::ppk_code;

namespace {

std::string run(const std::vector<std::string>& argv) {
  auto r = qvtest::run_program(argv, {});
  EXPECT_EQ(r.status, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "");
  return r.out;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_private(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
  ::chmod(p.c_str(), 0600);
}

std::string word(const std::string& text, int n) {
  std::istringstream in(text);
  std::string w;
  for (int i = 0; i <= n; ++i)
    if (!(in >> w)) return "";
  return w;
}

// line_fingerprint: the SHA256 fingerprint of a public line's key.
std::string line_fingerprint(const std::string& line) {
  std::string blob;
  EXPECT_TRUE(qv::keygen::public_line_blob(line, blob));
  return qv::term::fingerprint_of_blob(blob);
}

// ssh_keygen_fingerprint_of_private: what ssh-keygen prints for the converted private key.
std::string ssh_keygen_fingerprint_of_private(const fs::path& dir, const std::string& private_pem) {
  fs::path f = dir / "converted";
  write_private(f, private_pem);
  std::string pub = run({"ssh-keygen", "-y", "-f", f.string()});
  std::ofstream(dir / "converted.pub") << pub;
  return word(run({"ssh-keygen", "-l", "-E", "sha256", "-f", (dir / "converted.pub").string()}), 1);
}

// encrypted_pkcs8: an encrypted PKCS#8 text with the given scheme (taken) over filler bytes: a
// passphrase tried on it runs the scheme's key derivation, then fails to decrypt.
std::string encrypted_pkcs8(X509_ALGOR* scheme) {
  std::unique_ptr<X509_SIG, decltype(&X509_SIG_free)> sig(X509_SIG_new(), X509_SIG_free);
  X509_ALGOR* alg = nullptr;
  ASN1_OCTET_STRING* data = nullptr;
  X509_SIG_getm(sig.get(), &alg, &data);
  EXPECT_TRUE(scheme && X509_ALGOR_copy(alg, scheme));
  X509_ALGOR_free(scheme);
  const unsigned char filler[48] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  EXPECT_TRUE(ASN1_OCTET_STRING_set(data, filler, sizeof filler));
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  EXPECT_TRUE(PEM_write_bio_PKCS8(out.get(), sig.get()));
  char* text = nullptr;
  long n = BIO_get_mem_data(out.get(), &text);
  return std::string(text, size_t(n));
}

}  // namespace

TEST(KeyFile, PuttygenFilesConvertToTheirKeys) {
  qvtest::TempDir dir;
  fs::path pw = dir.path() / "pw";
  const std::string pass = "s3nha forte çã";
  std::ofstream(pw) << pass << "\n";
  struct Case {
    std::string name;
    std::vector<std::string> type;
    std::string params;  // --ppk-param value
    bool encrypted;
    std::string key_type;
  } cases[] = {
      {"ed25519 v2", {"-t", "ed25519"}, "version=2", false, "ssh-ed25519"},
      {"ed25519 v2 enc", {"-t", "ed25519"}, "version=2", true, "ssh-ed25519"},
      {"ed25519 v3", {"-t", "ed25519"}, "version=3", false, "ssh-ed25519"},
      {"ed25519 v3 argon2id", {"-t", "ed25519"}, "version=3,kdf=argon2id,passes=2", true, "ssh-ed25519"},
      {"ecdsa256 v2", {"-t", "ecdsa", "-b", "256"}, "version=2", false, "ecdsa-sha2-nistp256"},
      {"ecdsa384 v3 enc", {"-t", "ecdsa", "-b", "384"}, "version=3,passes=2", true, "ecdsa-sha2-nistp384"},
      {"ecdsa521 v2 enc", {"-t", "ecdsa", "-b", "521"}, "version=2", true, "ecdsa-sha2-nistp521"},
      {"ecdsa521 v3", {"-t", "ecdsa", "-b", "521"}, "version=3", false, "ecdsa-sha2-nistp521"},
      {"rsa v2", {"-t", "rsa", "-b", "2048"}, "version=2", false, "ssh-rsa"},
      {"rsa v2 enc", {"-t", "rsa", "-b", "2048"}, "version=2", true, "ssh-rsa"},
      {"rsa v3 enc, default Argon2", {"-t", "rsa", "-b", "2048"}, "version=3", true, "ssh-rsa"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path f = dir.path() / "k.ppk";
    fs::remove(f);
    std::vector<std::string> argv = {"puttygen"};
    argv.insert(argv.end(), c.type.begin(), c.type.end());
    argv.insert(argv.end(), {"-C", "  chave de teste  ", "-o", f.string(), "--new-passphrase"});
    argv.push_back(c.encrypted ? pw.string() : "/dev/null");
    argv.push_back("--ppk-param");
    argv.push_back(c.params);
    run(argv);
    std::string data = slurp(f);
    ASSERT_TRUE(keyfile::is_key(data));

    auto ins = keyfile::inspect(data);
    EXPECT_EQ(ins.key_type, c.key_type);
    EXPECT_EQ(ins.encrypted, c.encrypted);
    EXPECT_TRUE(ins.supported);
    EXPECT_EQ(ins.version, c.params.find("version=3") != std::string::npos ? 3 : 2);

    std::string putty_fp = word(run({"puttygen", "-l", f.string()}), 2);
    ASSERT_EQ(putty_fp.rfind("SHA256:", 0), 0u);
    KeyConversion k = keyfile::convert(data, c.encrypted ? std::optional<std::string>(pass) : std::nullopt);
    EXPECT_EQ(k.key_type, c.key_type);
    EXPECT_EQ(word(k.public_openssh, 0), c.key_type);
    // The comment comes trimmed after the public line.
    EXPECT_TRUE(k.public_openssh.ends_with(" chave de teste")) << k.public_openssh;
    EXPECT_EQ(line_fingerprint(k.public_openssh), putty_fp);
    EXPECT_EQ(ssh_keygen_fingerprint_of_private(dir.path(), k.private_pem), putty_fp);

    if (c.encrypted) {
      EXPECT_EQ(ppk_code([&] { keyfile::convert(data, std::string("errada")); }), PPK_BAD_PASSPHRASE);
      EXPECT_EQ(ppk_code([&] { keyfile::convert(data); }), PPK_NO_PASSPHRASE);
    } else {
      // A passphrase given for an unencrypted file is not used.
      EXPECT_EQ(keyfile::convert(data, std::string("qualquer")).public_openssh, k.public_openssh);
    }
    // One changed byte in the private block: the MAC no longer matches.
    auto at = data.find("Private-Lines:");
    at = data.find('\n', at) + 5;
    std::string changed = data;
    changed[at] = changed[at] == 'A' ? 'B' : 'A';
    EXPECT_EQ(ppk_code([&] { keyfile::convert(changed, std::string(pass)); }),
              c.encrypted ? PPK_BAD_PASSPHRASE : PPK_CORRUPT);
  }
}

TEST(KeyFile, PuttygenArgon2FlavoursOtherThanArgon2idAreUnsupported) {
  qvtest::TempDir dir;
  fs::path pw = dir.path() / "pw";
  std::ofstream(pw) << "pw\n";
  for (std::string kdf : {"argon2i", "argon2d"}) {
    SCOPED_TRACE(kdf);
    fs::path f = dir.path() / (kdf + ".ppk");
    run({"puttygen", "-t", "ed25519", "-o", f.string(), "--new-passphrase", pw.string(), "--ppk-param",
         "version=3,passes=2,kdf=" + kdf});
    std::string data = slurp(f);
    auto ins = keyfile::inspect(data);
    EXPECT_FALSE(ins.supported);
    EXPECT_EQ(ins.reason, "KDF do .ppk v3 não suportado");
    EXPECT_EQ(ppk_code([&] { keyfile::convert(data, std::string("pw")); }), PPK_UNSUPPORTED);
  }
}

TEST(KeyFile, EmptyPuttyCommentAddsNothing) {
  qvtest::TempDir dir;
  fs::path f = dir.path() / "k.ppk";
  run({"puttygen", "-t", "ed25519", "-C", "", "-o", f.string(), "--new-passphrase", "/dev/null"});
  auto k = keyfile::convert(slurp(f));
  EXPECT_EQ(word(k.public_openssh, 2), "");
  EXPECT_EQ(std::count(k.public_openssh.begin(), k.public_openssh.end(), ' '), 1);
}

TEST(KeyFile, PemPkcs8AndOpenSshKeysConvert) {
  qvtest::TempDir dir;
  const std::string pass = "frase";
  struct Case {
    std::string name;
    std::vector<std::string> make;  // {f} the file, {p} the passphrase
    bool encrypted;
  } cases[] = {
      {"ed25519 openssh", {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", "{f}"}, false},
      {"ed25519 openssh enc", {"ssh-keygen", "-q", "-t", "ed25519", "-N", "{p}", "-f", "{f}"}, true},
      {"ecdsa openssh", {"ssh-keygen", "-q", "-t", "ecdsa", "-b", "384", "-N", "", "-f", "{f}"}, false},
      {"ecdsa openssh enc", {"ssh-keygen", "-q", "-t", "ecdsa", "-b", "521", "-N", "{p}", "-f", "{f}"}, true},
      {"rsa openssh", {"ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-N", "", "-f", "{f}"}, false},
      {"ecdsa256 openssh", {"ssh-keygen", "-q", "-t", "ecdsa", "-b", "256", "-N", "", "-f", "{f}"}, false},
      {"ecdsa pem", {"ssh-keygen", "-q", "-t", "ecdsa", "-m", "PEM", "-N", "", "-f", "{f}"}, false},
      {"rsa pem enc", {"ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-m", "PEM", "-N", "{p}", "-f", "{f}"}, true},
      {"rsa pkcs8", {"ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-m", "PKCS8", "-N", "", "-f", "{f}"}, false},
      {"openssl rsa traditional", {"openssl", "genrsa", "-traditional", "-out", "{f}", "2048"}, false},
      {"openssl ec sec1", {"openssl", "ecparam", "-genkey", "-name", "prime256v1", "-noout", "-out", "{f}"}, false},
      {"openssl rsa pkcs8 enc",
       {"openssl", "genpkey", "-algorithm", "RSA", "-aes-256-cbc", "-pass", "pass:{p}", "-out", "{f}"}, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path f = dir.path() / "key";
    fs::remove(f);
    fs::remove(dir.path() / "key.pub");
    std::vector<std::string> argv;
    for (auto a : c.make) {
      if (auto at = a.find("{f}"); at != std::string::npos) a.replace(at, 3, f.string());
      if (auto at = a.find("{p}"); at != std::string::npos) a.replace(at, 3, pass);
      argv.push_back(a);
    }
    run(argv);
    std::string data = slurp(f);
    ASSERT_TRUE(keyfile::is_key(data));
    EXPECT_EQ(keyfile::inspect(data).to_dict(),
              (ojson{{"version", nullptr}, {"key_type", "openssh"}, {"encrypted", c.encrypted}, {"supported", true},
                     {"reason", nullptr}}));
    std::string pub = run({"ssh-keygen", "-y", "-P", c.encrypted ? pass : "", "-f", f.string()});
    std::ofstream(dir.path() / "orig.pub") << pub;
    std::string fp = word(run({"ssh-keygen", "-l", "-E", "sha256", "-f", (dir.path() / "orig.pub").string()}), 1);

    KeyConversion k;
    try {
      k = keyfile::convert(data, c.encrypted ? std::optional<std::string>(pass) : std::nullopt);
    } catch (const PpkError& e) {
      ADD_FAILURE() << e.code;
      continue;
    }
    EXPECT_EQ(k.key_type, "openssh");
    EXPECT_NE(k.private_pem.find("-----BEGIN OPENSSH PRIVATE KEY-----"), std::string::npos);
    EXPECT_EQ(line_fingerprint(k.public_openssh), fp);
    EXPECT_EQ(k.public_openssh, word(pub, 0) + " " + word(pub, 1));
    EXPECT_EQ(ssh_keygen_fingerprint_of_private(dir.path(), k.private_pem), fp);
    if (c.encrypted) {
      EXPECT_EQ(ppk_code([&] { keyfile::convert(data); }), PPK_NO_PASSPHRASE);
      EXPECT_EQ(ppk_code([&] { keyfile::convert(data, std::string("errada")); }), PPK_BAD_PASSPHRASE);
    }
  }
}

TEST(KeyFile, RecognitionAndRefusals) {
  qvtest::TempDir dir;
  fs::path dsa = dir.path() / "dsa";
  run({"openssl", "dsaparam", "-genkey", "-noout", "-out", dsa.string(), "1024"});
  fs::path cert_key = dir.path() / "ck", cert = dir.path() / "cert";
  run({"openssl", "req", "-x509", "-newkey", "ed25519", "-nodes", "-subj", "/CN=x", "-keyout", cert_key.string(), "-out",
       cert.string()});
  struct Case {
    std::string name, data;
    bool is_key;
  } cases[] = {
      {"certificate", slurp(cert), false},
      {"public key", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", false},
      {"text", "hello\n", false},
      {"lower-case label", "-----BEGIN rsa PRIVATE KEY-----\n", false},
      {"label glued to PRIVATE", "-----BEGIN RSAPRIVATE KEY-----\n", false},
      {"PKCS#8 without label word", slurp(cert_key), true},
      {"leading white space", "\n \t" + slurp(cert_key), true},
      {"PPK magic", "  PuTTY-User-Key-File-9: x\n", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keyfile::is_key(c.data), c.is_key);
    if (!c.is_key) {
      EXPECT_EQ(ppk_code([&] { keyfile::inspect(c.data); }), PPK_UNSUPPORTED);
      EXPECT_EQ(ppk_code([&] { keyfile::convert(c.data); }), PPK_UNSUPPORTED);
    }
  }
  // A DSA key loads but cannot be written in the OpenSSH form here.
  EXPECT_EQ(ppk_code([&] { keyfile::convert(slurp(dsa)); }), PPK_UNSUPPORTED);
  // A damaged OpenSSH-format key looks protected to the inspection, and its own reader calls it
  // damaged, with or without a passphrase.
  std::string broken = "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAAB3Nza\n-----END OPENSSH PRIVATE KEY-----\n";
  EXPECT_TRUE(keyfile::inspect(broken).encrypted);
  EXPECT_EQ(ppk_code([&] { keyfile::convert(broken); }), PPK_CORRUPT);
  EXPECT_EQ(ppk_code([&] { keyfile::convert(broken, std::string("pw")); }), PPK_CORRUPT);
  // A damaged unprotected PEM key that OpenSSL reads looks protected.
  std::string pem = slurp(cert_key);
  pem[40] = pem[40] == 'A' ? 'B' : 'A';
  EXPECT_TRUE(keyfile::inspect(pem).encrypted);
  EXPECT_EQ(ppk_code([&] { keyfile::convert(pem); }), PPK_NO_PASSPHRASE);
}

// An encrypted PKCS#8 file sets its own key derivation cost; one that asks for more than the limits
// is refused before a passphrase is tried, by the importer and by the key loader.
TEST(KeyFile, Pkcs8KeyDerivationCostIsBounded) {
  using qv::term::MAX_PKCS8_ITERATIONS;
  auto pbkdf2 = [](uint64_t iter) {
    return encrypted_pkcs8(PKCS5_pbe2_set_iv(EVP_aes_256_cbc(), int(iter), nullptr, 0, nullptr, NID_hmacWithSHA256));
  };
  auto scrypt = [](uint64_t n, uint64_t r, uint64_t p) {
    return encrypted_pkcs8(PKCS5_pbe2_set_scrypt(EVP_aes_256_cbc(), nullptr, 0, nullptr, n, r, p));
  };
  auto pbes1 = [](int iter) {
    return encrypted_pkcs8(PKCS5_pbe_set(NID_pbe_WithSHA1And3_Key_TripleDES_CBC, iter, nullptr, 0));
  };
  struct Case {
    std::string name, data;
    bool admissible;
  } cases[] = {
      {"PBKDF2 one iteration over the limit", pbkdf2(MAX_PKCS8_ITERATIONS + 1), false},
      {"PBKDF2 at the limit", pbkdf2(MAX_PKCS8_ITERATIONS), true},
      {"PBKDF2 as OpenSSL writes it", pbkdf2(2048), true},
      {"PBKDF2 endless", pbkdf2(0x7fffffff), false},
      {"scrypt as OpenSSL writes it", scrypt(16384, 8, 1), true},
      // OpenSSL bounds scrypt's memory (N and r) itself, not the time p multiplies.
      {"scrypt one parallel step over the limit", scrypt(16384, 8, 17), false},
      {"scrypt with a huge parallelism", scrypt(16384, 8, 4096), false},
      {"PKCS#12 scheme as written", pbes1(2048), true},
      {"PKCS#12 scheme endless", pbes1(0x7fffffff), false},
      {"marker over damaged contents", "-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAA\n-----END ENCRYPTED PRIVATE KEY-----\n",
       false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qv::term::pkcs8_kdf_admissible(c.data), c.admissible);
    // Without a passphrase nothing is derived, so the file only looks protected.
    EXPECT_TRUE(keyfile::inspect(c.data).encrypted);
    EXPECT_EQ(ppk_code([&] { keyfile::convert(c.data); }), PPK_NO_PASSPHRASE);
    // The filler never decrypts: an admissible file fails only after its derivation ran.
    EXPECT_EQ(ppk_code([&] { keyfile::convert(c.data, std::string("pw")); }),
              c.admissible ? PPK_BAD_PASSPHRASE : PPK_UNSUPPORTED);
    if (c.admissible) continue;
    // The key loader refuses it before the library derives anything.
    try {
      qv::term::load_pkey(c.data, "pw");
      ADD_FAILURE() << "loaded";
    } catch (const qv::KeyError& e) {
      EXPECT_EQ(std::string(e.what()), "invalid_key");
    }
  }
  EXPECT_TRUE(qv::term::pkcs8_kdf_admissible("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"));
}

// A damaged key file whose public part no longer belongs to its private part is refused, not
// converted into a key that shows one public key and signs for another.
TEST(KeyFile, KeyWhosePublicPartIsNotItsOwnIsCorrupt) {
  qvtest::TempDir dir;
  fs::path f = dir.path() / "ec";
  run({"openssl", "ecparam", "-genkey", "-name", "prime256v1", "-noout", "-out", f.string()});
  std::string pem = slurp(f);
  const std::string begin = "-----BEGIN EC PRIVATE KEY-----\n", end = "-----END EC PRIVATE KEY-----\n";
  ASSERT_EQ(pem.rfind(begin, 0), 0u);
  std::string der;
  ASSERT_TRUE(qv::base64_decode_lenient(pem.substr(begin.size(), pem.size() - begin.size() - end.size()), der));
  // SEC1: SEQUENCE { INTEGER 1, OCTET STRING scalar (from byte 7), [0] curve, [1] public point }.
  ASSERT_EQ(der.substr(5, 2), std::string("\x04\x20", 2));
  der[12] = char(der[12] ^ 0x01);
  std::string damaged = begin + qv::base64_encode(der) + "\n" + end;
  EXPECT_EQ(ppk_code([&] { keyfile::convert(pem); }), "ok");
  EXPECT_EQ(ppk_code([&] { keyfile::convert(damaged); }), PPK_CORRUPT);

  // RSA numbers as a file holds them: n must be p·q and d must invert e.
  auto bytes = [](std::initializer_list<int> b) {
    std::string s;
    for (int v : b) s += char(v);
    return s;
  };
  const std::string n = bytes({0x0c, 0xa1}), e = bytes({0x11}), d = bytes({0x0a, 0xc1});  // 3233, 17, 2753
  const std::string p = bytes({0x3d}), q = bytes({0x35});                                 // 61, 53
  auto build = [](const std::function<void()>& f) -> std::string {
    try {
      f();
    } catch (const qv::term::KeyFileError& e) {
      return ppk_code(e.fault);
    }
    return "ok";
  };
  namespace key_build = qv::term::key_build;
  EXPECT_EQ(build([&] { key_build::rsa(n, e, d, p, q); }), "ok");
  EXPECT_EQ(build([&] { key_build::rsa(n, e, d, p, bytes({0x3b})); }), PPK_CORRUPT);
  EXPECT_EQ(build([&] { key_build::rsa(n, e, bytes({0x0a, 0xc3}), p, q); }), PPK_CORRUPT);
}
