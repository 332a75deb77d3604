// KeyError: the one failure of the key code (generation, loading, description). Its text is a short,
// stable code ("invalid_key", "key_passphrase_required", "key_generation_failed",
// "unsupported_key_type", "rsa_bits_too_small", "rsa_bits_too_large") that never carries key
// material; rpc/ turns the kind into the page's code.
#pragma once
#include <stdexcept>

namespace qv {

class KeyError : public std::runtime_error {
 public:
  enum class Kind {
    PassphraseRequired,  // an encrypted key and no passphrase
    Invalid,             // not a key this program can use with the passphrase given
    Generation,          // a key could not be generated (or the type or size asked for is refused)
  };
  KeyError(Kind kind, const char* code) : std::runtime_error(code), kind(kind) {}
  Kind kind;
};

}  // namespace qv
