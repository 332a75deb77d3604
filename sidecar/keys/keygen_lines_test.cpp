// Public lines, fingerprints and the key list's record, computed from the stored public line alone.
#include <gtest/gtest.h>

#include "core/random.hpp"
#include "keys/keygen.hpp"
#include "term/ssh/hostkeys.hpp"

using namespace qv;
using namespace qv::keygen;

TEST(KeyLines, PublicLineAndFingerprint) {
  std::string blob = std::string("\x00\x00\x00\x0bssh-ed25519\x00\x00\x00\x20", 19) + std::string(32, '\x01');
  EXPECT_EQ(pub_line("ssh-ed25519", blob, "  my key "), "ssh-ed25519 " + base64_encode(blob) + " my key");
  EXPECT_EQ(pub_line("ssh-ed25519", blob, " \t"), "ssh-ed25519 " + base64_encode(blob));
  std::string fp = term::fingerprint_of_blob(blob);
  EXPECT_EQ(fp.rfind("SHA256:", 0), 0u);
  EXPECT_EQ(fp.size(), 7u + 43u);
  EXPECT_EQ(fp.find('='), std::string::npos);
  // SHA-256 of the empty text, as OpenSSH prints it.
  EXPECT_EQ(term::fingerprint_of_blob(""), "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU");
}

TEST(KeyLines, KeyRecords) {
  std::string blob("abc");
  struct Case {
    ojson key;
    std::string fingerprint, type;
  };
  std::string line = "ssh-rsa " + base64_encode(blob) + " c";
  for (auto& c : std::vector<Case>{
           {{{"id", 1}, {"label", "k"}, {"public_key", line}, {"private_key", "SECRET"}}, term::fingerprint_of_blob(blob), "rsa"},
           {{{"id", 2}, {"public_key", "ssh-rsa"}}, "", "rsa"},
           {{{"id", 3}, {"public_key", "ssh-ed25519 notbase64"}}, "", "ed25519"},
           {{{"id", 4}, {"public_key", "ecdsa-sha2-nistp256 QUJD"}}, term::fingerprint_of_blob("ABC"), "ecdsa"},
           {{{"id", 5}, {"public_key", "ssh-dss QUJD"}}, term::fingerprint_of_blob("ABC"), "dsa"},
           {{{"id", 6}, {"public_key", "sk-ssh-ed25519@openssh.com QUJD"}}, term::fingerprint_of_blob("ABC"), "sk-ssh-ed25519@openssh.com"},
           {{{"id", 7}, {"public_key", nullptr}}, "", "?"},
       }) {
    ojson r = key_record(c.key);
    EXPECT_EQ(r["fingerprint"], c.fingerprint) << c.key.dump();
    EXPECT_EQ(r["type"], c.type) << c.key.dump();
    EXPECT_EQ(r.size(), 5u);
    EXPECT_EQ(r.dump().find("SECRET"), std::string::npos);
  }
  EXPECT_EQ(key_record(ojson{{"id", 1}, {"label", "k"}, {"public_key", line}}).dump(),
            R"({"id":1,"label":"k","public_key":")" + line + R"(","fingerprint":")" + term::fingerprint_of_blob(blob) +
                R"(","type":"rsa"})");
}
