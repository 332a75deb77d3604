/*
 * Supplies random bytes, their hex and Base64 text forms, and a comparison whose time does not
 * show where two texts differ. The token functions draw bytes from random_bytes and pass them to
 * an encoder. Two Base64 decoders share one alphabet lookup: the strict one rejects stray
 * characters, the lenient one skips them. The functions keep no state between calls.
 */
#include "core/random.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace qv {

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  // An empty request skips the generator and returns an empty string. Any result other than 1 is a
  // failure, and throwing keeps the zero-filled buffer from being returned as random data.
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), int(n)) != 1)
    throw std::runtime_error("random source failed");
  return out;
}

std::string to_hex(std::string_view bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: a negative char shifted right would index before the digit table.
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string hex_token(size_t n) { return to_hex(random_bytes(n)); }

static const char* B64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64_encode(std::string_view in) {
  // The length is rounded up to whole groups of four, so 4 input bytes give (4 + 2) / 3 * 4 = 8
  // characters. The writes through o below fill exactly this size.
  std::string out((in.size() + 2) / 3 * 4, '\0');
  char* o = out.data();
  const auto* p = reinterpret_cast<const uint8_t*>(in.data());
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // Three bytes form 24 bits that are read as four 6-bit indexes. "ABC" is 0x414243, whose top
    // six bits are 16, or "Q"; the whole group gives "QUJD".
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    *o++ = B64[v >> 18];
    *o++ = B64[(v >> 12) & 63];
    *o++ = B64[(v >> 6) & 63];
    *o++ = B64[v & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint32_t(p[i]) << 16;
    *o++ = B64[v >> 18];
    *o++ = B64[(v >> 12) & 63];
    *o++ = '=';
    *o++ = '=';
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8);
    *o++ = B64[v >> 18];
    *o++ = B64[(v >> 12) & 63];
    *o++ = B64[(v >> 6) & 63];
    *o++ = '=';
  }
  return out;
}

// '=' also gives -1, so the decoders have to handle padding before they treat a negative value as
// a foreign character.
static int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// On failure, out may still hold the groups decoded so far, so callers must check the result
// before using it.
bool base64_decode(std::string_view text, std::string& out) {
  out.clear();
  if (text.size() % 4 != 0) return false;
  auto val = b64_value;
  for (size_t i = 0; i < text.size(); i += 4) {
    int a = val(text[i]), b = val(text[i + 1]);
    if (a < 0 || b < 0) return false;
    // Padding counts only in the last group; elsewhere '=' reaches b64_value and fails the decode.
    bool last = i + 4 == text.size();
    char c3 = text[i + 2], c4 = text[i + 3];
    if (last && c3 == '=' && c4 == '=') {
      out += char((a << 2) | (b >> 4));
      break;
    }
    int c = val(c3);
    if (c < 0) return false;
    if (last && c4 == '=') {
      out += char((a << 2) | (b >> 4));
      out += char(((b & 15) << 4) | (c >> 2));
      break;
    }
    int d = val(c4);
    if (d < 0) return false;
    out += char((a << 2) | (b >> 4));
    out += char(((b & 15) << 4) | (c >> 2));
    out += char(((c & 3) << 6) | d);
  }
  return true;
}

bool base64_decode_lenient(std::string_view text, std::string& out) {
  // Sized for the largest possible result, then cut to the bytes written on either way out.
  out.assign(text.size() / 4 * 3 + 3, '\0');
  char* o = out.data();
  uint32_t acc = 0;
  int q = 0, pads = 0;
  for (char c : text) {
    if (c == '=') {
      // Closing needs two pads after two characters or one after three. With fewer than two
      // characters pending, a pad is ignored and not counted.
      if (q >= 2 && q + ++pads >= 4) {
        // Two characters hold 12 bits, so dropping 4 leaves one byte; three hold 18, so dropping 2
        // leaves two bytes.
        if (q == 2) {
          *o++ = char((acc >> 4) & 0xff);
        } else {
          *o++ = char((acc >> 10) & 0xff);
          *o++ = char((acc >> 2) & 0xff);
        }
        out.resize(size_t(o - out.data()));
        return true;
      }
      continue;
    }
    int v = b64_value(c);
    if (v < 0) continue;
    pads = 0;  // a pad followed by data does not count towards the closing padding
    acc = (acc << 6) | uint32_t(v);
    if (++q == 4) {
      *o++ = char((acc >> 16) & 0xff);
      *o++ = char((acc >> 8) & 0xff);
      *o++ = char(acc & 0xff);
      acc = 0;
      q = 0;
    }
  }
  out.resize(size_t(o - out.data()));
  // Characters left in an unfinished group without closing padding make the text invalid; empty
  // text is valid.
  return q == 0;
}

// The padding can be dropped because the length implies it: 16 bytes encode to 24 characters, of
// which 22 remain.
std::string base64url_nopad(std::string_view bytes) {
  std::string s = base64_encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (auto& c : s) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return s;
}

std::string urlsafe_token(size_t n) { return base64url_nopad(random_bytes(n)); }

bool consteq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    // Still spend the time of a comparison so the length alone is all that leaks.
    volatile int sink = CRYPTO_memcmp(a.data(), a.data(), a.size());
    (void)sink;
    return false;
  }
  // CRYPTO_memcmp needs equal lengths, which the check above ensures, and reports only equal or
  // not, never an order.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace qv
