// bcrypt_pbkdf, the key derivation of passphrase-protected OpenSSH private keys, and the Blowfish
// cipher it stands on (with the expensive "eksblowfish" key schedule of bcrypt). Pure computation on
// the calling thread; it holds no state between calls. Each round costs a few milliseconds, so callers
// bound the round count a file may ask for before they call (MAX_BCRYPT_ROUNDS).
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv::term {

// BLOWFISH_PI_WORDS: Blowfish's initial state, the first 1,042 32-bit words of the fractional part of
// pi in hexadecimal: 18 subkeys, then the four S-boxes of 256 words each.
extern const std::array<uint32_t, 18 + 4 * 256> BLOWFISH_PI_WORDS;

// Blowfish: one cipher state. A new state holds the pi words; expand_key is the standard key
// schedule (on a new state, keys of 1 to 72 bytes give the standard cipher), expand_key_salted the
// salted step of the eksblowfish schedule. Keys and salts are read cyclically, four bytes big-endian
// per word; an empty key or salt is not allowed.
class Blowfish {
 public:
  Blowfish();
  ~Blowfish();
  Blowfish(const Blowfish&) = delete;
  Blowfish& operator=(const Blowfish&) = delete;

  void expand_key(std::string_view key);
  void expand_key_salted(std::string_view key, std::string_view salt);
  // encrypt: one 64-bit block given as its two big-endian halves.
  void encrypt(uint32_t& left, uint32_t& right) const;

 private:
  uint32_t f(uint32_t x) const;
  void fill(std::string_view salt);
  std::array<uint32_t, 18> p_;
  std::array<std::array<uint32_t, 256>, 4> s_;
};

// bcrypt_pbkdf: out_len bytes derived from the passphrase and salt with the given number of rounds.
// Throws std::invalid_argument for zero rounds, an empty salt, or an out_len of 0 or above
// BCRYPT_PBKDF_MAX_OUT (the function spreads its output over at most 32 blocks of 32 bytes).
constexpr size_t BCRYPT_PBKDF_MAX_OUT = 32 * 32;
std::string bcrypt_pbkdf(std::string_view passphrase, std::string_view salt, uint32_t rounds, size_t out_len);

}  // namespace qv::term
