// RNCryptor: the session cipher. Seals a text into an RNCryptor blob (standard Base64 of version,
// options, encryption salt, HMAC salt, IV, AES-256-CBC ciphertext, HMAC-SHA256) and opens it back.
// Version 3 (8-byte salts, PBKDF2-HMAC-SHA1 x 10,000) and version 4 (16-byte salts,
// PBKDF2-HMAC-SHA256 x 600,000) are written; versions 2, 3 and 4 are read.
//
// API summary:
//   RNCryptor c(password, enc_salt_bytes, hmac_salt_bytes);   // salts are raw bytes, not Base64
//     or: RNCryptor c; c.set_password(p); c.set_encryption_salt(s); c.set_hmac_salt(h);
//   c.encrypt(text)          -> blob text (Base64)             throws CryptorException
//   c.decrypt(blob)          -> text (valid UTF-8)             throws CryptorException (see kind)
//   c.unsafe_decrypt(blob)   same as decrypt
//   c.decrypt_bytes(blob)    the plaintext bytes, without the UTF-8 check
//   c.write_version()        -> 3 or 4 (from the encryption salt's length)
//   c.encryption_key(), c.hmac_key()  the write version's keys for the instance's salts (cached)
//   RNCryptor::salt_size(version)     8, 8, 16 for versions 2, 3, 4; 0 for any other version
//   RNCryptor::bad_encrypted_exception  the exception type of an undecryptable value
// Derived keys are cached per (version, salt) for the life of the instance, each with its HMAC
// prepared once (so that sealing or opening a short field costs no key set-up); the cache is
// guarded, so one instance may be shared by the event loop and worker threads. Set the password
// and salts before sharing the instance; setting the password empties the cache.
#pragma once
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/exceptions.hpp"
#include "core/file_cipher.hpp"

namespace qv {

class CryptoSettings {
 public:
  static constexpr int BLOCK_SIZE = 16;
  static constexpr int IV_SIZE = 16;
  static constexpr int HMAC_SIZE = 32;
  static constexpr int KEY_SIZE = 32;

  // salt_size: the salt length of a blob version (SALT_SIZES), 0 when the version is unknown.
  static int salt_size(int version);
  // The PBKDF2 digest ("sha1" or "sha256") and iteration count of a blob version (_KDF).
  static std::pair<const char*, int> kdf(int version);
  // write_version_for: the version written for a salt length (WRITE_VERSIONS), 0 when none.
  static int write_version_for(size_t salt_len);

  CryptoSettings() = default;
  CryptoSettings(const CryptoSettings&) = delete;
  CryptoSettings& operator=(const CryptoSettings&) = delete;
  virtual ~CryptoSettings() = default;

  void set_password(std::string_view password);  // a text is kept as its UTF-8 bytes
  void set_encryption_salt(std::string salt) { encryption_salt_ = std::move(salt); }
  void set_hmac_salt(std::string salt) { hmac_salt_ = std::move(salt); }
  const std::optional<std::string>& encryption_salt() const { return encryption_salt_; }
  const std::optional<std::string>& hmac_salt() const { return hmac_salt_; }

  // derive_key: the 32-byte PBKDF2 key of (version, salt), through the cache. A derivation (a cache
  // miss) never runs on the event loop (refuse_on_loop).
  std::string derive_key(int version, std::string_view salt) const;

  int write_version() const;
  std::string encryption_key() const;
  std::string hmac_key() const;

 protected:
  std::optional<std::string> password_;
  std::optional<std::string> encryption_salt_;
  std::optional<std::string> hmac_salt_;

  // Derived: one cached key, and the HMAC-SHA256 state after taking it as the MAC key.
  struct Derived;
  // derived: the cache entry of (version, salt), derived on a miss; it lives until the password
  // changes.
  const Derived& derived(int version, std::string_view salt) const;

 private:
  mutable std::mutex cache_mu_;
  // A handful of entries (one per salt a blob names), searched in order.
  mutable std::vector<std::shared_ptr<const Derived>> cache_;
};

class RNCryptor final : public CryptoSettings, public FileCipher {
 public:
  using bad_encrypted_exception = CryptorException;

  RNCryptor() = default;
  RNCryptor(std::string_view password, std::string encryption_salt, std::string hmac_salt);

  std::string encrypt(std::string_view plaintext) const override;
  // encrypt_with_iv: encrypt with a given 16-byte IV instead of a fresh one (reproducible blobs).
  std::string encrypt_with_iv(std::string_view plaintext, std::string_view iv) const;
  std::string decrypt(std::string_view blob) const override { return unsafe_decrypt(blob); }
  std::string unsafe_decrypt(std::string_view blob) const;

  // initialization_vector: 16 random bytes never handed out before, on every call (drawn from the
  // random source in batches per thread).
  static std::string initialization_vector();

  // decrypt_bytes: every opening check except the final UTF-8 one; the plaintext bytes.
  std::string decrypt_bytes(std::string_view blob) const;

  // pre_encrypt_data: PKCS#7 padding to whole 16-byte blocks (a whole block when already aligned).
  static std::string pre_encrypt_data(std::string_view plaintext);

  // Key-level primitives of the published format, shared by the password form above.
  // seal_with_keys: header (version, options, salts) + iv + AES-256-CBC(padded) + HMAC, raw bytes.
  static std::string seal_with_keys(std::string_view header, std::string_view iv, std::string_view enc_key,
                                    std::string_view hmac_key, std::string_view padded);
  // open_with_keys: checks the HMAC of raw blob bytes whose header is header_len bytes long, then
  // decrypts, unpads and returns the plaintext bytes.
  static std::string open_with_keys(std::string_view blob, size_t header_len, std::string_view enc_key,
                                    std::string_view hmac_key);
};

}  // namespace qv
