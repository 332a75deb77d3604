/*
 * Seals text into base64 blobs and opens them again: two leading bytes (the first is the version),
 * two salts, an IV, AES-256-CBC ciphertext and an HMAC-SHA256 over everything before it.
 * CryptoSettings turns the password and a salt into a key with PBKDF2 and caches it, as derivation
 * is slow. Encryption takes its salts from the object and infers the version from their size;
 * decryption reads both from the blob and checks the HMAC before decrypting. The password must be
 * set before either, and a first derivation for a salt belongs on a worker thread.
 */
#include "core/crypto/rncryptor.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <pthread.h>

#include <memory>
#include <stdexcept>

#include "core/loop_check.hpp"
#include "core/crypto/pbkdf2.hpp"
#include "core/pyrules.hpp"
#include "core/random.hpp"

namespace qv {

namespace {

[[noreturn]] void fail(CryptorError kind, const std::string& msg) { throw CryptorException(kind, msg); }

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The algorithms, looked up once: OpenSSL otherwise looks each up again on every use, which costs
// more than sealing a short field.
EVP_MAC* hmac_algorithm() {
  // The static is initialised once, even with concurrent first callers, and kept for the life of
  // the process. A failed fetch is kept too, so later calls throw as well.
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!mac) throw std::runtime_error("HMAC unavailable");
  return mac;
}

const EVP_CIPHER* aes_256_cbc() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  if (!cipher) throw std::runtime_error("AES-256-CBC unavailable");
  return cipher;
}

using MacCtx = std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)>;

// hmac_ready: an HMAC-SHA256 state that has taken `key` and no data yet.
MacCtx hmac_ready(std::string_view key) {
  MacCtx ctx(EVP_MAC_CTX_new(hmac_algorithm()), EVP_MAC_CTX_free);
  // The parameter constructor takes a non-const char pointer, hence the local array; the length 0
  // tells OpenSSL to measure the string.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  if (!ctx || EVP_MAC_init(ctx.get(), u8(key), key.size(), params) != 1) throw std::runtime_error("HMAC failed");
  return ctx;
}

// hmac_sha256: the MAC of data under a state from hmac_ready (left as it was).
std::string hmac_sha256(const EVP_MAC_CTX* ready, std::string_view data) {
  // Finalising uses up a state, so the work is done on a duplicate and the keyed original can
  // serve many messages without taking the key again.
  MacCtx ctx(EVP_MAC_CTX_dup(ready), EVP_MAC_CTX_free);
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t len = 0;
  if (!ctx || EVP_MAC_update(ctx.get(), u8(data), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out, &len, sizeof out) != 1)
    throw std::runtime_error("HMAC failed");
  return std::string(reinterpret_cast<char*>(out), len);
}

// AES-256-CBC of `in`, appended to `out` (no intermediate copy). With `pad`, the cipher adds the
// PKCS#7 padding itself (the same bytes as pre_encrypt_data); without, `in` is whole blocks.
void aes_cbc_append(bool enc, std::string_view key, std::string_view iv, std::string_view in, bool pad,
                    std::string& out) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || EVP_CipherInit_ex(ctx.get(), aes_256_cbc(), nullptr, u8(key), u8(iv), enc ? 1 : 0) != 1)
    throw std::runtime_error("cipher init failed");
  // With padding off, OpenSSL neither adds nor strips padding, and the final step fails on a
  // partial block. Decryption here runs that way and leaves the padding check to unpad.
  EVP_CIPHER_CTX_set_padding(ctx.get(), pad ? 1 : 0);
  size_t at = out.size();
  // Padding can add up to a whole block, so 16 spare bytes are enough: 20 bytes in gives room for
  // 36, of which 32 are written and the rest is trimmed below. The resize may move the buffer, so
  // in must not be a view into out.
  out.resize(at + in.size() + 16);
  int n1 = 0, n2 = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data() + at);
  if (EVP_CipherUpdate(ctx.get(), o, &n1, u8(in), int(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), o + n1, &n2) != 1)
    throw std::runtime_error("cipher failed");
  out.resize(at + size_t(n1 + n2));
}

std::string aes_cbc(bool enc, std::string_view key, std::string_view iv, std::string_view in) {
  std::string out;
  aes_cbc_append(enc, key, iv, in, false, out);
  return out;
}

// blob: header + iv + AES-256-CBC(plaintext, padded as `pad` says) + HMAC of all that.
std::string seal(std::string_view header, std::string_view iv, std::string_view enc_key, const EVP_MAC_CTX* mac,
                 std::string_view plaintext, bool pad) {
  std::string blob;
  // This is the largest size the blob can reach, so the appends below do not reallocate.
  blob.reserve(header.size() + iv.size() + plaintext.size() + 16 + CryptoSettings::HMAC_SIZE);
  blob += header;
  blob += iv;
  aes_cbc_append(true, enc_key, iv, plaintext, pad, blob);
  // The MAC covers header, IV and ciphertext, and is finished as a separate string before blob
  // changes.
  blob += hmac_sha256(mac, blob);
  return blob;
}

}  // namespace

// Zero means an unsupported version; decrypt_bytes relies on that to reject a blob before parsing
// further.
int CryptoSettings::salt_size(int version) {
  switch (version) {
    case 2:
    case 3: return 8;
    case 4: return 16;
    default: return 0;
  }
}

// Every version but 4 gets the SHA-1 settings, so callers must have ruled out unsupported versions
// first.
std::pair<const char*, int> CryptoSettings::kdf(int version) {
  if (version == 4) return {"sha256", 600000};
  return {"sha1", 10000};
}

// Version 2 can be read but is not written: 8-byte salts always give version 3.
int CryptoSettings::write_version_for(size_t salt_len) {
  if (salt_len == 8) return 3;
  if (salt_len == 16) return 4;
  return 0;
}

// One cache entry. It lives on the heap behind a shared pointer, so a reference from derived stays
// valid while the cache grows, but not after set_password clears it.
struct CryptoSettings::Derived {
  int version;
  std::string salt;
  std::string key;
  MacCtx mac;  // hmac_ready(key)
};

// Cache entries are matched by version and salt alone, so they must go when the password changes,
// or keys of the old one would still be served.
void CryptoSettings::set_password(std::string_view password) {
  password_ = std::string(password);
  std::lock_guard<std::mutex> g(cache_mu_);
  cache_.clear();
}

const CryptoSettings::Derived& CryptoSettings::derived(int version, std::string_view salt) const {
  auto find = [&]() -> const Derived* {
    for (const auto& d : cache_)
      if (d->version == version && d->salt == salt) return d.get();
    return nullptr;
  };
  {
    // A hit returns before the loop check, so a key that is already cached can be used on the
    // event loop too.
    std::lock_guard<std::mutex> g(cache_mu_);
    if (const Derived* d = find()) return *d;
  }
  if (!password_) throw std::logic_error("cipher used before its password was set");
  refuse_on_loop("key derivation");
  // The derivation runs without the lock, so other threads can still get cached keys meanwhile.
  // Two threads missing on the same salt may both do the work; the second lookup below keeps the
  // first result and drops the other.
  auto [digest, iterations] = kdf(version);
  std::string key = pbkdf2_hmac(std::string_view(digest) == "sha256" ? Pbkdf2Digest::Sha256 : Pbkdf2Digest::Sha1,
                                *password_, salt, uint32_t(iterations), KEY_SIZE);
  MacCtx mac = hmac_ready(key);
  std::lock_guard<std::mutex> g(cache_mu_);
  if (const Derived* d = find()) return *d;  // a concurrent derivation of the same key came first
  cache_.push_back(
      std::make_shared<const Derived>(Derived{version, std::string(salt), std::move(key), std::move(mac)}));
  return *cache_.back();
}

std::string CryptoSettings::derive_key(int version, std::string_view salt) const { return derived(version, salt).key; }

int CryptoSettings::write_version() const {
  // A salt that was not set counts as length 0, which no version accepts, so it ends in
  // UnexpectedSaltSize.
  size_t len = encryption_salt_ ? encryption_salt_->size() : 0;
  int v = write_version_for(len);
  if (!v) fail(CryptorError::UnexpectedSaltSize, "Unexpected salt size: " + std::to_string(len));
  return v;
}

std::string CryptoSettings::encryption_key() const { return derive_key(write_version(), encryption_salt_.value_or("")); }
std::string CryptoSettings::hmac_key() const { return derive_key(write_version(), hmac_salt_.value_or("")); }

RNCryptor::RNCryptor(std::string_view password, std::string encryption_salt, std::string hmac_salt) {
  set_password(password);
  set_encryption_salt(std::move(encryption_salt));
  set_hmac_salt(std::move(hmac_salt));
}

namespace {

// IV_BATCH: the IVs drawn from the random source at once. Each draw costs a few microseconds
// whatever its size (the source checks for a fork on every call), more than sealing a short field;
// a batch makes that cost once per IV_BATCH fields.
constexpr size_t IV_BATCH = 256;

// IvPool: the calling thread's IVs drawn and not handed out yet. A forked child forgets the pool it
// inherited (the parent hands out the same IVs).
struct IvPool {
  std::string bytes;
  size_t used = 0;
};
// Being per thread, the pool needs no lock, and two threads never hand out bytes from the same
// batch.
thread_local IvPool t_iv_pool;

// Only the thread that called fork exists in the child, so clearing that thread's pool is enough.
// Its next request finds an empty pool and draws fresh bytes.
void forget_iv_pool() {
  t_iv_pool.bytes.clear();
  t_iv_pool.used = 0;
}

}  // namespace

std::string RNCryptor::initialization_vector() {
  // The handler is registered once per process, on first use. If registration fails, pooling is
  // given up and each IV is drawn separately, because a child could otherwise repeat its parent's
  // IVs.
  static const bool forgets_on_fork = ::pthread_atfork(nullptr, nullptr, forget_iv_pool) == 0;
  IvPool& pool = t_iv_pool;
  if (!forgets_on_fork) return random_bytes(IV_SIZE);
  // An empty pool refills because 0 + 16 exceeds 0. A full one holds 4096 bytes, serves 256 IVs,
  // and refills when 4096 + 16 exceeds its size.
  if (pool.used + IV_SIZE > pool.bytes.size()) {
    pool.bytes = random_bytes(IV_BATCH * IV_SIZE);
    pool.used = 0;
  }
  std::string iv = pool.bytes.substr(pool.used, IV_SIZE);
  pool.used += IV_SIZE;
  return iv;
}

std::string RNCryptor::pre_encrypt_data(std::string_view plaintext) {
  // The result is between 1 and 16, never 0: 20 bytes gain 12 bytes of value 12, and 16 bytes gain
  // a whole block of 16s. That lets unpad always find a length in the last byte.
  size_t pad = BLOCK_SIZE - plaintext.size() % BLOCK_SIZE;
  std::string out(plaintext);
  out.append(pad, char(pad));
  return out;
}

static std::string unpad(std::string padded) {
  if (padded.empty()) fail(CryptorError::BadPadding, "Invalid PKCS#7 padding!");
  unsigned n = uint8_t(padded.back());
  // The count must be checked against the size before the loop, since a larger n would make the
  // unsigned start index wrap around.
  if (n < 1 || n > 16 || n > padded.size()) fail(CryptorError::BadPadding, "Invalid PKCS#7 padding!");
  for (size_t i = padded.size() - n; i < padded.size(); ++i)
    if (uint8_t(padded[i]) != n) fail(CryptorError::BadPadding, "Invalid PKCS#7 padding!");
  padded.resize(padded.size() - n);
  return padded;
}

// The caller pads, for example with pre_encrypt_data; input that is not whole blocks makes the
// cipher throw. The header is written as given, so its length must be known again to open the
// blob.
std::string RNCryptor::seal_with_keys(std::string_view header, std::string_view iv, std::string_view enc_key,
                                      std::string_view hmac_key, std::string_view padded) {
  return seal(header, iv, enc_key, hmac_ready(hmac_key).get(), padded, false);
}

// The authenticated part of opening a blob at least header + IV + HMAC long: HMAC check (under a
// state from hmac_ready), then AES; returns the plaintext. enc_key() is called only once the HMAC
// has proved the blob authentic.
template <class EncKey>
static std::string open_authentic(std::string_view blob, size_t header_len, const EVP_MAC_CTX* hmac,
                                  const EncKey& enc_key) {
  // These subtractions are unsigned, so callers check the minimum length first.
  std::string_view body = blob.substr(0, blob.size() - CryptoSettings::HMAC_SIZE);
  std::string_view mac = blob.substr(blob.size() - CryptoSettings::HMAC_SIZE);
  if (!consteq(hmac_sha256(hmac, body), mac)) fail(CryptorError::BadData, "Bad data!");
  std::string_view iv = blob.substr(header_len, CryptoSettings::IV_SIZE);
  std::string_view ct = body.substr(header_len + CryptoSettings::IV_SIZE);
  // Reported here as a CryptorException; the unpadded cipher would otherwise fail with a plain
  // runtime_error. Empty ciphertext passes this test and is rejected by unpad.
  if (ct.size() % CryptoSettings::BLOCK_SIZE) fail(CryptorError::BadCipherText, "Bad cipher text!");
  return unpad(aes_cbc(false, enc_key(), iv, ct));
}

std::string RNCryptor::open_with_keys(std::string_view blob, size_t header_len, std::string_view enc_key,
                                      std::string_view hmac_key) {
  if (blob.size() < header_len + IV_SIZE + HMAC_SIZE) fail(CryptorError::TooShort, "Cipher text too short!");
  return open_authentic(blob, header_len, hmac_ready(hmac_key).get(), [&] { return enc_key; });
}

std::string RNCryptor::encrypt(std::string_view plaintext) const {
  return encrypt_with_iv(plaintext, initialization_vector());
}

std::string RNCryptor::encrypt_with_iv(std::string_view plaintext, std::string_view iv) const {
  int version = write_version();
  size_t need = size_t(salt_size(version));
  size_t es = encryption_salt_ ? encryption_salt_->size() : 0, hs = hmac_salt_ ? hmac_salt_->size() : 0;
  // write_version has already fixed the encryption salt at 8 or 16 bytes, so what can still fail
  // is the HMAC salt: a 16-byte encryption salt with an 8-byte HMAC salt is refused as version 4.
  if (es != need || hs != need)
    fail(CryptorError::SaltSizeMismatch,
         "v" + std::to_string(version) + " requires " + std::to_string(need) + "-byte salts!");
  if (iv.size() != size_t(IV_SIZE)) throw std::invalid_argument("the IV must be 16 bytes");
  std::string header;
  header += char(version);
  // decrypt_bytes does not examine this byte, but the HMAC covers it, so changing it still makes
  // opening fail.
  header += char(0x01);
  header += *encryption_salt_;
  header += *hmac_salt_;
  // With unchanged salts the two derivations are paid for once, and later fields reuse the cached
  // key and keyed MAC state.
  std::string blob = seal(header, iv, derived(version, *encryption_salt_).key, derived(version, *hmac_salt_).mac.get(),
                          plaintext, true);
  return base64_encode(blob);
}

std::string RNCryptor::unsafe_decrypt(std::string_view text) const {
  std::string plain = decrypt_bytes(text);
  if (!is_valid_utf8(plain)) fail(CryptorError::BadUtf8, "Plaintext is not valid UTF-8!");
  return plain;
}

std::string RNCryptor::decrypt_bytes(std::string_view text) const {
  std::string blob;
  if (!base64_decode_lenient(text, blob)) fail(CryptorError::DecodeFailed, "Can not decode cipher text!");
  if (blob.size() < 2) fail(CryptorError::TooShort, "Cipher text too short!");
  int version = uint8_t(blob[0]);
  size_t s = size_t(salt_size(version));
  if (!s) fail(CryptorError::UnsupportedVersion, "Unsupported blob version: " + std::to_string(version));
  // Version 4 has a 34-byte header, so with a 16-byte IV and a 32-byte HMAC the minimum is 82
  // bytes; versions 2 and 3 have 18 and need 66.
  size_t header_len = 2 + 2 * s;
  if (blob.size() < header_len + IV_SIZE + HMAC_SIZE) fail(CryptorError::TooShort, "Cipher text too short!");
  std::string_view view(blob);
  std::string_view esalt = view.substr(2, s), hsalt = view.substr(2 + s, s);
  // When an encryption salt is set, both salts must match, and a mismatch is refused before any
  // derivation is paid for. With none set, the blob's own salts are used.
  if (encryption_salt_ && (esalt != *encryption_salt_ || !hmac_salt_ || hsalt != *hmac_salt_))
    fail(CryptorError::BadSalt, "Bad encryption salt or hmac salt!");
  // The encryption key is fetched through a callback, so a blob that fails its HMAC, as with a
  // wrong password, costs at most one derivation instead of two.
  return open_authentic(view, header_len, derived(version, hsalt).mac.get(),
                        [&]() -> const std::string& { return derived(version, esalt).key; });
}

}  // namespace qv
