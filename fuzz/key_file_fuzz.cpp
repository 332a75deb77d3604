// Key files named by imported sessions (PPK versions 2 and 3, PEM, PKCS#8 and OpenSSH keys). Byte 0
// picks how the rest is used:
//   even: the text itself, read by the key-file reader and the PPK reader, without a passphrase and,
//         when every Argon2 parameter it may ask for is small and it is no OpenSSH key, with one;
//   odd:  an unencrypted PPK file built from the bytes (algorithm, comment and the key's numbers)
//         with its MAC computed, so the key rebuilding is reached.
// Every call gives a key or a PpkError; a converted key reads back through the OpenSSH key reader
// with the same public key, and an Ed25519 or ECDSA one also through the SSH library.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <array>
#include <optional>
#include <string>

#include "core/pyrules.hpp"
#include "core/random.hpp"
#include "app/errors.hpp"
#include "fuzz_common.hpp"
#include "importers/keyfile.hpp"
#include "importers/ppk.hpp"
#include "term/ssh/hostkeys.hpp"

namespace {

namespace imp = qv::importers;

const std::string PASSPHRASE = "test-passphrase";

// The Argon2 cost a fuzz input may make one call pay (the reader's own limits allow far more).
constexpr long FUZZ_ARGON2_MEMORY_KIB = 1024;
constexpr long FUZZ_ARGON2_PASSES = 4;
constexpr long FUZZ_ARGON2_LANES = 4;

// argon2_cheap: whether every line that may set an Argon2 parameter sets a small one in plain digits
// (so whichever of them the reader takes, the derivation stays cheap).
bool argon2_cheap(std::string_view text) {
  struct Limit {
    std::string_view name;
    long most;
  };
  const std::array<Limit, 3> limits = {{{"Argon2-Memory", FUZZ_ARGON2_MEMORY_KIB},
                                        {"Argon2-Passes", FUZZ_ARGON2_PASSES},
                                        {"Argon2-Parallelism", FUZZ_ARGON2_LANES}}};
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    for (const auto& l : limits) {
      if (line.find(l.name) == std::string_view::npos) continue;
      if (!line.starts_with(l.name) || line.substr(l.name.size(), 2) != ": ") return false;
      std::string_view digits = line.substr(l.name.size() + 2);
      if (digits.empty() || digits.size() > 6 || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
      if (std::stol(std::string(digits)) > l.most) return false;
    }
  }
  return true;
}

// public_blob: the key of an OpenSSH public line (its first two fields).
std::string public_blob(const std::string& line) {
  size_t a = line.find(' ');
  size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
  return line.substr(0, b);
}

void check_converted(const imp::KeyConversion& c) {
  try {
    imp::KeyConversion again = imp::keyfile::convert(c.private_pem);
    qvfuzz::require(again.public_openssh == public_blob(c.public_openssh), "a converted key reads back as another key");
  } catch (const imp::PpkError&) {
    qvfuzz::require(false, "a converted key does not read back");
  }
  if (c.public_openssh.starts_with("ssh-rsa ")) return;  // the library checks RSA numbers the file may not satisfy
  try {
    auto key = qv::term::load_pkey(c.private_pem);
    qvfuzz::require(key && key->is_private(), "the SSH library does not read a converted key");
  } catch (const qv::KeyError&) {
    qvfuzz::require(false, "the SSH library refuses a converted key");
  }
}

void read_text(std::string_view text) {
  (void)imp::keyfile::is_key(text);
  for (auto inspect : {imp::keyfile::inspect, imp::ppk::inspect}) {
    try {
      (void)inspect(text);
    } catch (const imp::PpkError&) {
    }
  }
  std::vector<std::optional<std::string>> passes = {std::nullopt};
  // OpenSSH keys derive with bcrypt at up to the loader's round limit, seconds per call: only
  // without a passphrase here.
  if (argon2_cheap(text) && text.find("OPENSSH PRIVATE KEY") == std::string_view::npos) passes.push_back(PASSPHRASE);
  for (const auto& pass : passes) {
    for (auto convert : {imp::keyfile::convert, imp::ppk::convert}) {
      try {
        check_converted(convert(text, pass));
      } catch (const imp::PpkError&) {
      }
    }
  }
}

std::string hex(const unsigned char* p, unsigned n) {
  static const char* digits = "0123456789abcdef";
  std::string h;
  for (unsigned i = 0; i < n; ++i) h += digits[p[i] >> 4], h += digits[p[i] & 15];
  return h;
}

std::string lines_of(const std::string& bytes) {
  std::string b64 = qv::base64_encode(bytes), out;
  size_t n = 0;
  for (size_t i = 0; i < b64.size(); i += 64, ++n) out += b64.substr(i, 64) + "\n";
  return std::to_string(n) + "\n" + out;
}

// built_ppk: an unencrypted PPK file from the bytes, with the MAC PuTTY would write.
std::string built_ppk(qvfuzz::Bytes& b) {
  static const std::array<const char*, 6> ALGS = {"ssh-ed25519",         "ssh-rsa",
                                                  "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
                                                  "ecdsa-sha2-nistp521", "ssh-dss"};
  uint8_t head = b.byte();
  int version = head & 1 ? 3 : 2;
  std::string alg = ALGS[(head >> 1) % ALGS.size()];
  bool raw = head & 0x80;  // the blocks as the bytes come, not as the algorithm's fields
  std::string comment = qv::decode_utf8_lossy(b.chunk());
  std::erase_if(comment, [](char c) { return c == '\r' || c == '\n'; });
  std::string pub, priv;
  if (raw) {
    pub = std::string(b.chunk());
    priv = std::string(b.chunk());
  } else {
    qvfuzz::put_string(pub, alg);
    if (alg.starts_with("ecdsa-sha2-")) qvfuzz::put_string(pub, alg.substr(11));
    else qvfuzz::put_string(pub, b.chunk());
    qvfuzz::put_string(pub, b.chunk());
    for (int i = 0; i < (alg == "ssh-rsa" ? 4 : 1); ++i) qvfuzz::put_string(priv, b.chunk());
  }
  std::string mac_in;
  qvfuzz::put_string(mac_in, alg);
  qvfuzz::put_string(mac_in, "none");
  qvfuzz::put_string(mac_in, comment);
  qvfuzz::put_string(mac_in, pub);
  qvfuzz::put_string(mac_in, priv);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (version == 2) {
    std::string label = "putty-private-key-file-mac-key";
    unsigned char key[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(label.data()), label.size(), key);
    HMAC(EVP_sha1(), key, sizeof key, reinterpret_cast<const unsigned char*>(mac_in.data()), mac_in.size(), md, &len);
  } else {
    static const unsigned char none = 0;
    HMAC(EVP_sha256(), &none, 0, reinterpret_cast<const unsigned char*>(mac_in.data()), mac_in.size(), md, &len);
  }
  return "PuTTY-User-Key-File-" + std::to_string(version) + ": " + alg + "\nEncryption: none\nComment: " + comment +
         "\nPublic-Lines: " + lines_of(pub) + "Private-Lines: " + lines_of(priv) + "Private-MAC: " + hex(md, len) + "\n";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qvfuzz::private_home();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto rest = qvfuzz::text(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    read_text(rest);
    return 0;
  }
  qvfuzz::Bytes b{rest};
  std::string file = built_ppk(b);
  imp::KeyInspection info = imp::ppk::inspect(file);
  qvfuzz::require(!info.encrypted && info.version && (*info.version == 2 || *info.version == 3),
                  "a built file is not read as the unencrypted PPK it is");
  try {
    imp::KeyConversion c = imp::ppk::convert(file);
    qvfuzz::require(info.supported && c.key_type == info.key_type, "an unsupported key was converted");
    check_converted(c);
  } catch (const imp::PpkError& e) {
    qvfuzz::require(e.code != imp::PPK_NO_PASSPHRASE && e.code != imp::PPK_BAD_PASSPHRASE,
                    "an unencrypted file asks for a passphrase");
  }
  return 0;
}
