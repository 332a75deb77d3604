// FileCipher: what the store asks of a cipher: sealing its file's text and opening it back. The store
// holds one without knowing its kind; the session cipher (core/crypto/rncryptor) is the one there is.
#pragma once
#include <string>
#include <string_view>

namespace qv {

class FileCipher {
 public:
  virtual ~FileCipher() = default;
  // encrypt: the sealed text of plaintext; throws CryptorException.
  virtual std::string encrypt(std::string_view plaintext) const = 0;
  // decrypt: the plaintext (valid UTF-8) of a sealed text; throws CryptorException.
  virtual std::string decrypt(std::string_view blob) const = 0;
};

}  // namespace qv
