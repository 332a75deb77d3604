// PBKDF2 with HMAC-SHA1 or HMAC-SHA256, computed without an allocation per iteration: the pads'
// digest states are kept and copied by value, so an iteration costs two compressions of each hash
// and nothing else. (OpenSSL's own PBKDF2 duplicates a digest context, and with it an allocation,
// on every iteration: 1.2 million of them for one version-4 vault key.)
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

enum class Pbkdf2Digest { Sha1, Sha256 };

// pbkdf2_hmac: `out_len` bytes of PBKDF2(password, salt, iterations) with the given PRF, as
// PKCS #5 v2.1 defines it. Throws std::invalid_argument for zero iterations or a zero length.
// Thread-safe; the intermediate keys and states are wiped before it returns.
std::string pbkdf2_hmac(Pbkdf2Digest digest, std::string_view password, std::string_view salt, uint32_t iterations,
                        size_t out_len);

}  // namespace qv
