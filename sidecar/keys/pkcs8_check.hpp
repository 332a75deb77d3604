// The check of an encrypted PKCS#8 key ("-----BEGIN ENCRYPTED PRIVATE KEY-----") before a passphrase
// is tried on it: the file itself sets its key derivation's cost, and OpenSSL pays whatever it asks
// for, so a hostile file could hold a worker for hours on one attempt.
#pragma once
#include <cstdint>
#include <string_view>

namespace qv::term {

// MAX_PKCS8_ITERATIONS: the most PBKDF2 (or older PBE) iterations a key may ask for. OpenSSL writes
// 2048 by default and current advice for PBKDF2-HMAC-SHA256 is about 600,000; a million iterations
// still take about a second.
constexpr uint64_t MAX_PKCS8_ITERATIONS = 1000000;
// MAX_PKCS8_SCRYPT_WORK: the largest scrypt N·r·p a key may ask for, sixteen times what OpenSSL writes
// (N 16384, r 8, p 1); OpenSSL caps the memory itself, not the time p multiplies.
constexpr uint64_t MAX_PKCS8_SCRYPT_WORK = 16384ull * 8 * 16;

// pkcs8_kdf_admissible: false for a text holding the encrypted PKCS#8 marker when no block so marked
// can be read, or when one uses a scheme this check cannot read the cost of (PBES2 with PBKDF2 or
// scrypt and the older single-step schemes are read) or asks for more than the limits above. Any
// other text is true (the library decides about it).
bool pkcs8_kdf_admissible(std::string_view text);

}  // namespace qv::term
