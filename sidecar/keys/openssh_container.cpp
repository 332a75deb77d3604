#include "keys/openssh_container.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <memory>
#include <optional>

#include "core/random.hpp"
#include "keys/bcrypt_pbkdf.hpp"
#include "keys/openssh_key.hpp"

namespace qv::term {

namespace {

constexpr std::string_view BEGIN = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view END = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view MAGIC{"openssh-key-v1\0", 15};
constexpr std::array<std::string_view, 5> KEY_TYPES = {"ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
                                                       "ecdsa-sha2-nistp521", "ssh-rsa"};

[[noreturn]] void fail(KeyFault f) { throw KeyFileError(f); }

enum class Mode { None, Ctr, Cbc, Gcm, ChaChaPoly };

// Cipher: how the private section of a file is protected. key_len and iv_len are what bcrypt_pbkdf
// derives (key then IV); the section's length is a multiple of block; tag_len bytes of
// authentication follow it.
struct Cipher {
  std::string_view name;
  Mode mode;
  size_t key_len, iv_len, block, tag_len;
  const EVP_CIPHER* (*evp)();
};

constexpr Cipher CIPHERS[] = {
    {"none", Mode::None, 0, 0, 8, 0, nullptr},
    {"aes128-ctr", Mode::Ctr, 16, 16, 16, 0, EVP_aes_128_ctr},
    {"aes192-ctr", Mode::Ctr, 24, 16, 16, 0, EVP_aes_192_ctr},
    {"aes256-ctr", Mode::Ctr, 32, 16, 16, 0, EVP_aes_256_ctr},
    {"aes128-cbc", Mode::Cbc, 16, 16, 16, 0, EVP_aes_128_cbc},
    {"aes192-cbc", Mode::Cbc, 24, 16, 16, 0, EVP_aes_192_cbc},
    {"aes256-cbc", Mode::Cbc, 32, 16, 16, 0, EVP_aes_256_cbc},
    {"aes128-gcm@openssh.com", Mode::Gcm, 16, 12, 16, 16, EVP_aes_128_gcm},
    {"aes256-gcm@openssh.com", Mode::Gcm, 32, 12, 16, 16, EVP_aes_256_gcm},
    // Two ChaCha20 keys of 32 bytes; only the first serves a key file (no packet length to hide).
    {"chacha20-poly1305@openssh.com", Mode::ChaChaPoly, 64, 0, 8, 16, nullptr},
};

const Cipher* find_cipher(std::string_view name) {
  for (const auto& c : CIPHERS)
    if (c.name == name) return &c;
  return nullptr;
}

// Wiped: bytes that are cleared when they go.
struct Wiped {
  std::string b;
  Wiped() = default;
  explicit Wiped(std::string s) : b(std::move(s)) {}
  Wiped(const Wiped&) = delete;
  ~Wiped() { OPENSSL_cleanse(b.data(), b.size()); }
};

// Reader: SSH wire fields over bytes; reading past the end is a damaged file.
struct Reader {
  std::string_view d;
  uint32_t u32() {
    if (d.size() < 4) fail(KeyFault::Corrupt);
    uint32_t v = uint32_t(uint8_t(d[0])) << 24 | uint32_t(uint8_t(d[1])) << 16 | uint32_t(uint8_t(d[2])) << 8 |
                 uint32_t(uint8_t(d[3]));
    d.remove_prefix(4);
    return v;
  }
  std::string_view bytes(size_t n) {
    if (d.size() < n) fail(KeyFault::Corrupt);
    std::string_view s = d.substr(0, n);
    d.remove_prefix(n);
    return s;
  }
  std::string_view str() { return bytes(u32()); }
  // mpint: a non-negative number as unsigned big-endian bytes (a leading zero byte kept as stored).
  std::string_view mpint() {
    std::string_view s = str();
    if (!s.empty() && (uint8_t(s[0]) & 0x80)) fail(KeyFault::Corrupt);
    if (s.size() > MAX_KEY_NUMBER_BYTES) fail(KeyFault::Unsupported);
    return s;
  }
  bool done() const { return d.empty(); }
};

std::string wire_str(std::string_view s) {
  std::string out;
  uint32_t n = uint32_t(s.size());
  for (int sh = 24; sh >= 0; sh -= 8) out.push_back(char((n >> sh) & 0xff));
  out.append(s);
  return out;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// stream: the input run through an unpadded cipher (CTR, CBC decryption, ChaCha20) under key and iv.
std::string stream(const EVP_CIPHER* cipher, std::string_view key, std::string_view iv, std::string_view in) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string out(in.size() + 32, '\0');
  int n = 0, m = 0;
  auto u = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, u(key), u(iv)) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
            EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, u(in), int(in.size())) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &m) == 1;
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    fail(KeyFault::Corrupt);
  }
  out.resize(size_t(n + m));
  return out;
}

// gcm_open: AES-GCM decryption with no additional data; a tag that does not match is a wrong
// passphrase (or a damaged file, which a tag cannot tell apart).
std::string gcm_open(const EVP_CIPHER* cipher, std::string_view key, std::string_view iv, std::string_view in,
                     std::string_view tag) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string out(in.size() + 16, '\0');
  int n = 0, m = 0;
  auto u = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  std::string t(tag);
  bool setup = ctx && EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) == 1 &&
               EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(iv.size()), nullptr) == 1 &&
               EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, u(key), u(iv)) == 1 &&
               EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, u(in), int(in.size())) == 1 &&
               EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(t.size()), t.data()) == 1;
  if (!setup) {
    OPENSSL_cleanse(out.data(), out.size());
    fail(KeyFault::Corrupt);
  }
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &m) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    fail(KeyFault::BadPassphrase);
  }
  out.resize(size_t(n + m));
  return out;
}

std::string poly1305(std::string_view key, std::string_view data) {
  std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "POLY1305", nullptr), EVP_MAC_free);
  if (!mac) fail(KeyFault::Unsupported);
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac.get()), EVP_MAC_CTX_free);
  std::string out(16, '\0');
  size_t len = 0;
  bool ok = ctx &&
            EVP_MAC_init(ctx.get(), reinterpret_cast<const unsigned char*>(key.data()), key.size(), nullptr) == 1 &&
            EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1 &&
            EVP_MAC_final(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, out.size()) == 1 &&
            len == 16;
  if (!ok) fail(KeyFault::Corrupt);
  return out;
}

// chachapoly_open: the OpenSSH construction with sequence number 0: the Poly1305 key is the first 32
// bytes of the ChaCha20 stream at block 0, the tag covers the ciphertext, and the text is decrypted
// from block 1. OpenSSL's ChaCha20 takes a 16-byte IV: the block counter (little-endian) then the
// nonce; the 64-bit counter and 64-bit nonce of this construction fit it as counter, zeros, nonce.
std::string chachapoly_open(std::string_view key, std::string_view in, std::string_view tag) {
  std::string_view main_key = key.substr(0, 32);
  const std::string zero_iv(16, '\0');
  std::string iv1 = zero_iv;
  iv1[0] = 1;
  Wiped poly_key(stream(EVP_chacha20(), main_key, zero_iv, std::string(32, '\0')));
  std::string want = poly1305(poly_key.b, in);
  if (CRYPTO_memcmp(want.data(), tag.data(), want.size()) != 0) fail(KeyFault::BadPassphrase);
  return stream(EVP_chacha20(), main_key, iv1, in);
}

std::string u_bn(const BIGNUM* n) {
  std::string v(size_t(BN_num_bytes(n)), '\0');
  BN_bn2bin(n, reinterpret_cast<unsigned char*>(v.data()));
  return v;
}

std::string_view no_leading_zeros(std::string_view s) {
  while (!s.empty() && s[0] == '\0') s.remove_prefix(1);
  return s;
}

// rsa_coefficient_matches: the file's q^-1 mod p is the one the primes give.
bool rsa_coefficient_matches(EVP_PKEY* key, std::string_view iqmp) {
  BIGNUM* c = nullptr;
  if (!EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, &c)) return false;
  std::string mine = u_bn(c);
  BN_clear_free(c);
  bool same = mine == no_leading_zeros(iqmp);
  OPENSSL_cleanse(mine.data(), mine.size());
  return same;
}

// read_private: the key from the decrypted private section; throws as open() documents.
key_build::Pkey read_private(std::string_view section, std::string_view public_blob, bool encrypted, size_t block) {
  if (section.size() % block != 0) fail(KeyFault::Corrupt);
  Reader r{section};
  uint32_t check1 = r.u32(), check2 = r.u32();
  if (check1 != check2) fail(encrypted ? KeyFault::BadPassphrase : KeyFault::Corrupt);
  std::string_view type = r.str();
  std::string inner_public = wire_str(type);
  // The public section named a supported type; the private section must hold the same.
  if (!public_blob.starts_with(inner_public)) fail(KeyFault::Corrupt);
  key_build::Pkey key;
  if (type == "ssh-ed25519") {
    std::string_view pk = r.str(), sk = r.str();
    if (pk.size() != 32 || sk.size() != 64 || sk.substr(32) != pk) fail(KeyFault::Corrupt);
    inner_public += wire_str(pk);
    key = key_build::ed25519(sk.substr(0, 32));
  } else if (type.starts_with("ecdsa-sha2-")) {
    std::string_view curve = r.str(), point = r.str(), scalar = r.mpint();
    if (type.substr(11) != curve) fail(KeyFault::Corrupt);
    inner_public += wire_str(curve) + wire_str(point);
    key = key_build::ecdsa(std::string(curve), scalar);
  } else if (type == "ssh-rsa") {
    std::string_view n = r.mpint(), e = r.mpint(), d = r.mpint(), iqmp = r.mpint(), p = r.mpint(), q = r.mpint();
    inner_public += wire_str(e) + wire_str(n);
    key = key_build::rsa(n, e, d, p, q);
    if (!rsa_coefficient_matches(key.get(), iqmp)) fail(KeyFault::Corrupt);
  } else {
    fail(KeyFault::Corrupt);
  }
  r.str();  // the comment
  for (size_t i = 1; !r.done(); ++i)
    if (uint8_t(r.bytes(1)[0]) != uint8_t(i)) fail(KeyFault::Corrupt);
  // The private section's public half is the public section, and the private numbers make it.
  if (inner_public != public_blob) fail(KeyFault::Corrupt);
  std::string rebuilt;
  try {
    rebuilt = openssh_public_blob(key.get());
  } catch (const OpenSshKeyError&) {
    fail(KeyFault::Corrupt);
  }
  if (rebuilt != public_blob) fail(KeyFault::Corrupt);
  return key;
}

}  // namespace

bool holds_openssh_key(std::string_view text) { return text.find(BEGIN) != std::string_view::npos; }

OpenSshContainer::OpenSshContainer(OpenSshContainer&&) noexcept = default;
OpenSshContainer& OpenSshContainer::operator=(OpenSshContainer&&) noexcept = default;

OpenSshContainer::~OpenSshContainer() { OPENSSL_cleanse(private_.data(), private_.size()); }

OpenSshContainer OpenSshContainer::parse(std::string_view text) {
  size_t b = text.find(BEGIN);
  if (b == std::string_view::npos) fail(KeyFault::Corrupt);
  size_t body = b + BEGIN.size();
  size_t e = text.find(END, body);
  if (e == std::string_view::npos) fail(KeyFault::Corrupt);
  Wiped b64, blob;
  for (char c : text.substr(body, e - body))
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') b64.b += c;
  if (!base64_decode(b64.b, blob.b)) fail(KeyFault::Corrupt);
  std::string_view v(blob.b);
  if (!v.starts_with(MAGIC)) fail(KeyFault::Corrupt);
  Reader r{v.substr(MAGIC.size())};
  OpenSshContainer c;
  c.cipher_ = std::string(r.str());
  std::string_view kdf = r.str(), kdf_options = r.str();
  const Cipher* cipher = find_cipher(c.cipher_);
  if (!cipher) fail(KeyFault::Unsupported);
  if (cipher->mode == Mode::None) {
    if (kdf != "none" || !kdf_options.empty()) fail(KeyFault::Corrupt);
  } else {
    if (kdf != "bcrypt") fail(kdf == "none" ? KeyFault::Corrupt : KeyFault::Unsupported);
    Reader o{kdf_options};
    c.salt_ = std::string(o.str());
    c.rounds_ = o.u32();
    if (!o.done() || c.salt_.empty() || c.rounds_ == 0) fail(KeyFault::Corrupt);
    if (c.rounds_ > MAX_BCRYPT_ROUNDS) fail(KeyFault::Unsupported);
  }
  if (r.u32() != 1) fail(KeyFault::Unsupported);
  c.public_blob_ = std::string(r.str());
  Reader pub{c.public_blob_};
  std::string_view type = pub.str();
  bool known = false;
  for (auto t : KEY_TYPES) known = known || type == t;
  if (!known) fail(KeyFault::Unsupported);
  c.private_ = std::string(r.str());
  c.tag_ = std::string(r.bytes(cipher->tag_len));
  if (!r.done()) fail(KeyFault::Corrupt);
  if (c.private_.empty() || c.private_.size() % cipher->block != 0) fail(KeyFault::Corrupt);
  return c;
}

key_build::Pkey OpenSshContainer::open(std::string_view passphrase) const {
  const Cipher* cipher = find_cipher(cipher_);
  if (!cipher) fail(KeyFault::Unsupported);
  if (cipher->mode == Mode::None) return read_private(private_, public_blob_, false, cipher->block);
  if (passphrase.empty()) fail(KeyFault::NeedsPassphrase);
  Wiped derived(bcrypt_pbkdf(passphrase, salt_, rounds_, cipher->key_len + cipher->iv_len));
  std::string_view key = std::string_view(derived.b).substr(0, cipher->key_len);
  std::string_view iv = std::string_view(derived.b).substr(cipher->key_len);
  Wiped plain;
  switch (cipher->mode) {
    case Mode::Ctr:
    case Mode::Cbc:
      plain.b = stream(cipher->evp(), key, iv, private_);
      break;
    case Mode::Gcm:
      plain.b = gcm_open(cipher->evp(), key, iv, private_, tag_);
      break;
    case Mode::ChaChaPoly:
      plain.b = chachapoly_open(key, private_, tag_);
      break;
    case Mode::None:
      break;
  }
  return read_private(plain.b, public_blob_, true, cipher->block);
}

}  // namespace qv::term
