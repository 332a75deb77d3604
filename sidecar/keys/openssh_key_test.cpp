// The OpenSSH private-key writer: keys made with OpenSSL are written in the OpenSSH format and read
// back by ssh-keygen and by load_pkey with the same public key.
#include "keys/openssh_key.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <fstream>

#include "core/random.hpp"
#include "harness/sidecar.hpp"
#include "harness/sshd.hpp"
#include "term/ssh/hostkeys.hpp"

using namespace qv::term;
using qvtest::TempDir;

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey make(const std::string& kind, const std::string& param) {
  if (kind == "ED25519") return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (kind == "EC") return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", param.c_str()));
  return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(std::stoul(param))));
}

}  // namespace

TEST(OpenSshKeyWriter, ReadBackBySshKeygenAndLoader) {
  TempDir t;
  struct Case {
    std::string kind, param, type;
  } cases[] = {
      {"ED25519", "", "ssh-ed25519"},
      {"EC", "P-256", "ecdsa-sha2-nistp256"},
      {"EC", "P-384", "ecdsa-sha2-nistp384"},
      {"EC", "P-521", "ecdsa-sha2-nistp521"},
      {"RSA", "2048", "ssh-rsa"},
      {"RSA", "3072", "ssh-rsa"},
  };
  int i = 0;
  for (auto& c : cases) {
    // Several keys each, so that leading-bit cases of the numbers come up.
    for (int rep = 0; rep < (c.kind == "RSA" ? 1 : 4); ++rep) {
      Pkey k = make(c.kind, c.param);
      ASSERT_TRUE(k) << c.type;
      std::string text = openssh_private_key(k.get(), "my comment");
      EXPECT_EQ(text.rfind("-----BEGIN OPENSSH PRIVATE KEY-----\n", 0), 0u);
      EXPECT_EQ(openssh_type_name(k.get()), c.type);
      std::string blob = openssh_public_blob(k.get());
      std::string want = c.type + " " + qv::base64_encode(blob);
      fs::path f = t.path() / ("k" + std::to_string(i++));
      {
        std::ofstream o(f);
        o << text;
      }
      ::chmod(f.c_str(), 0600);
      std::string pub = qvtest::run_tool({"ssh-keygen", "-y", "-f", f.string()});
      EXPECT_EQ(pub.substr(0, want.size()), want) << c.type;
      EXPECT_NE(pub.find("my comment"), std::string::npos) << pub;
      auto loaded = load_pkey(text);
      ASSERT_TRUE(loaded) << c.type;
      EXPECT_EQ(loaded->type_name(), c.type);
      EXPECT_EQ(loaded->public_blob(), blob);
    }
  }
}

TEST(OpenSshKeyWriter, RefusesWhatItCannotWrite) {
  Pkey x448(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  ASSERT_TRUE(x448);
  EXPECT_THROW(openssh_private_key(x448.get()), OpenSshKeyError);
  EXPECT_THROW(openssh_private_key(nullptr), OpenSshKeyError);
  // A public-only key has no private part to write.
  Pkey full = make("ED25519", "");
  unsigned char pub[32];
  size_t len = sizeof pub;
  ASSERT_TRUE(EVP_PKEY_get_raw_public_key(full.get(), pub, &len));
  Pkey only(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub, len));
  EXPECT_THROW(openssh_private_key(only.get()), OpenSshKeyError);
}
