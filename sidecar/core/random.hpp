// Random bytes and tokens from the operating system's cryptographically secure source.
#pragma once
#include <string>

namespace qv {

// random_bytes: n bytes from OpenSSL's CSPRNG; throws on failure.
std::string random_bytes(size_t n);
// hex_token: n random bytes as 2n lower-case hex digits.
std::string hex_token(size_t n);
// urlsafe_token: n random bytes in URL-safe Base64 without padding.
std::string urlsafe_token(size_t n);

std::string to_hex(std::string_view bytes);
// base64: standard alphabet with padding; base64_decode returns false on malformed text.
std::string base64_encode(std::string_view bytes);
bool base64_decode(std::string_view text, std::string& out);
// base64_decode_lenient: characters outside the alphabet are skipped; the data must end on a whole
// group or be padded correctly; anything after the closing padding is ignored.
bool base64_decode_lenient(std::string_view text, std::string& out);
std::string base64url_nopad(std::string_view bytes);

// consteq: compares two texts in time that does not depend on where they differ.
bool consteq(std::string_view a, std::string_view b);

}  // namespace qv
