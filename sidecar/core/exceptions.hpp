// The core exception family shared by the store, the cipher, the cloud API client and sync.
//
// API summary:
//   QuorvaneException            base of the family (a std::runtime_error carrying a message text)
//   DoesNotExistException        a store look-up matched nothing (also a dangling or cyclic reference)
//   TooManyEntriesException      a store look-up matched more than one record
//   SkipField                    sync's mapping leaves a field or record out
//   OptionNotSetException        a required configuration option is missing
//   AuthyTokenIssue, OutdatedVersion, ProvisionalExpired, MustChangePassword
//                                cloud API answers (HTTP 487, 490, 401 provisional_expired, 403)
//   ApiError                     any other unaccepted cloud API status; the message is the body
//   CryptorException             every failure of the session cipher, with its `kind`
//   StorePreconditionError       a programming error in a store call (create with an id, ...)
#pragma once
#include <stdexcept>
#include <string>

namespace qv {

class QuorvaneException : public std::runtime_error {
 public:
  explicit QuorvaneException(const std::string& message = "") : std::runtime_error(message) {}
};

class DoesNotExistException : public QuorvaneException {
 public:
  DoesNotExistException() : QuorvaneException("") {}
};

class TooManyEntriesException : public QuorvaneException {
 public:
  TooManyEntriesException() : QuorvaneException("") {}
};

class SkipField : public QuorvaneException {
 public:
  using QuorvaneException::QuorvaneException;
};

class OptionNotSetException : public QuorvaneException {
 public:
  using QuorvaneException::QuorvaneException;
};

class AuthyTokenIssue : public QuorvaneException {
 public:
  using QuorvaneException::QuorvaneException;
};

class OutdatedVersion : public QuorvaneException {
 public:
  using QuorvaneException::QuorvaneException;
};

class ProvisionalExpired : public QuorvaneException {
 public:
  using QuorvaneException::QuorvaneException;
};

class MustChangePassword : public QuorvaneException {
 public:
  using QuorvaneException::QuorvaneException;
};

class ApiError : public QuorvaneException {
 public:
  using QuorvaneException::QuorvaneException;
};

// The kinds of cipher failure, in the order the opening checks run.
enum class CryptorError {
  DecodeFailed,        // "Can not decode cipher text!"
  TooShort,            // "Cipher text too short!"
  UnsupportedVersion,  // "Unsupported blob version: %d"
  BadSalt,             // "Bad encryption salt or hmac salt!"
  BadData,             // "Bad data!" (HMAC mismatch: wrong password or changed bytes)
  BadCipherText,       // "Bad cipher text!"
  BadPadding,          // "Invalid PKCS#7 padding!"
  BadUtf8,             // "Plaintext is not valid UTF-8!"
  UnexpectedSaltSize,  // "Unexpected salt size: %d" (sealing)
  SaltSizeMismatch,    // "v%d requires %d-byte salts!" (sealing)
  BadHeader,           // a blob header that a caller parses itself is malformed
};

class CryptorException : public QuorvaneException {
 public:
  CryptorException(CryptorError kind, const std::string& message) : QuorvaneException(message), kind(kind) {}
  CryptorError kind;
};

// A store call broke its preconditions: a programming error, never an expected failure.
class StorePreconditionError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

}  // namespace qv
