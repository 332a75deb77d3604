/*
 * Converts loosely typed JSON values and handles text by code point, with rules modelled on
 * Python's. The number conversions strip the text first and return an empty optional when it does
 * not fit, leaving the fallback to the caller. The text functions decode UTF-8 to UTF-32 with
 * to_u32, work on whole code points and encode again with from_u32. Bytes that are not valid UTF-8
 * therefore come out as U+FFFD from any function that makes this round trip.
 */
#include "core/pyrules.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace qv {

// Text counts as true whenever it is not empty, so "0" and "false" are true; lists and objects are
// judged by having elements.
bool truthy(const ojson& v) {
  switch (v.type()) {
    case ojson::value_t::null: return false;
    case ojson::value_t::boolean: return v.get<bool>();
    case ojson::value_t::number_integer: return v.get<int64_t>() != 0;
    case ojson::value_t::number_unsigned: return v.get<uint64_t>() != 0;
    case ojson::value_t::number_float: return v.get<double>() != 0.0;
    case ojson::value_t::string: return !v.get_ref<const std::string&>().empty();
    case ojson::value_t::array:
    case ojson::value_t::object: return !v.empty();
    default: return true;
  }
}

namespace {

// Accepts an optional sign followed by digits only, and expects the caller to have stripped
// spaces. "+5" gives 5; "-", "1_0" and "1.0" give none, as does any number outside the int64
// range.
std::optional<int64_t> parse_decimal_int(std::string_view t) {
  if (t.empty()) return std::nullopt;
  size_t i = 0;
  bool neg = false;
  if (t[0] == '+' || t[0] == '-') {
    neg = t[0] == '-';
    i = 1;
  }
  if (i >= t.size()) return std::nullopt;
  for (size_t k = i; k < t.size(); ++k)
    if (t[k] < '0' || t[k] > '9') return std::nullopt;
  // The digits are read as an unsigned magnitude because the smallest int64, -9223372036854775808,
  // has a magnitude one above the largest positive value. from_chars reports an error when even
  // uint64 is too small.
  uint64_t val = 0;
  auto r = std::from_chars(t.data() + i, t.data() + t.size(), val);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  if (neg) {
    if (val > uint64_t(std::numeric_limits<int64_t>::max()) + 1) return std::nullopt;
    // The smallest value is returned directly, since its magnitude cannot be held in an int64 to
    // be negated.
    return val == uint64_t(std::numeric_limits<int64_t>::max()) + 1 ? std::numeric_limits<int64_t>::min()
                                                                     : -int64_t(val);
  }
  if (val > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return int64_t(val);
}

}  // namespace

// Floats are truncated toward zero, so 3.9 gives 3 and -3.9 gives -3. Null, lists and objects give
// none; booleans give 1 or 0 unless reject_bool is set.
std::optional<int64_t> to_int(const ojson& v, bool reject_bool) {
  switch (v.type()) {
    case ojson::value_t::boolean:
      if (reject_bool) return std::nullopt;
      return v.get<bool>() ? 1 : 0;
    case ojson::value_t::number_integer: return v.get<int64_t>();
    case ojson::value_t::number_unsigned: {
      auto u = v.get<uint64_t>();
      if (u > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
      return int64_t(u);
    }
    case ojson::value_t::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d)) return std::nullopt;
      double t = std::trunc(d);
      // The constant is 2^63 as a double. That value itself is too large for int64 and is refused,
      // while -2^63 still fits; the check must precede the cast, which is undefined outside the
      // range.
      if (t >= 9.2233720368547758e18 || t < -9.2233720368547758e18) return std::nullopt;
      return int64_t(t);
    }
    case ojson::value_t::string: return parse_decimal_int(strip(v.get_ref<const std::string&>()));
    default: return std::nullopt;
  }
}

std::optional<double> to_float(const ojson& v, bool reject_bool) {
  switch (v.type()) {
    case ojson::value_t::boolean:
      if (reject_bool) return std::nullopt;
      return v.get<bool>() ? 1.0 : 0.0;
    case ojson::value_t::number_integer: return double(v.get<int64_t>());
    case ojson::value_t::number_unsigned: return double(v.get<uint64_t>());
    case ojson::value_t::number_float: return v.get<double>();
    case ojson::value_t::string: {
      // Lowering first lets "NaN", "INF" and "1E5" match the lower-case tests below.
      std::string t = lower(strip(v.get_ref<const std::string&>()));
      if (t.empty()) return std::nullopt;
      std::string body = t;
      bool neg = false;
      if (body[0] == '+' || body[0] == '-') {
        neg = body[0] == '-';
        body = body.substr(1);
      }
      if (body == "nan") return std::numeric_limits<double>::quiet_NaN();
      if (body == "inf" || body == "infinity")
        return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
      // Digits, one optional dot, optional exponent; nothing else.
      size_t i = 0, digits = 0;
      while (i < body.size() && isdigit((unsigned char)body[i])) ++i, ++digits;
      if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && isdigit((unsigned char)body[i])) ++i, ++digits;
      }
      // At least one digit is needed on either side of the dot: ".5" and "5." pass, "." and "e5"
      // do not.
      if (digits == 0) return std::nullopt;
      if (i < body.size() && body[i] == 'e') {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        size_t e = 0;
        while (i < body.size() && isdigit((unsigned char)body[i])) ++i, ++e;
        if (e == 0) return std::nullopt;
      }
      if (i != body.size()) return std::nullopt;
      // The text was checked by hand because strtod alone would also take hexadecimal input and
      // stop quietly at trailing characters. The sign was cut off earlier and is put back here:
      // "-.5" is read as .5 and returned as -0.5.
      double d = std::strtod(body.c_str(), nullptr);
      return neg ? -d : d;
    }
    default: return std::nullopt;
  }
}

// Only text is converted. Digits too large for int64 stay text, so a long id is kept whole and not
// lost.
ojson coerce_id(const ojson& v) {
  if (v.is_string()) {
    if (auto n = parse_decimal_int(strip(v.get_ref<const std::string&>()))) return *n;
  }
  return v;
}

// Null is written as "None" here, so a caller that wants empty text for null must test for it
// first, as param::any_text does.
std::string str_of(const ojson& v) {
  switch (v.type()) {
    case ojson::value_t::string: return v.get<std::string>();
    case ojson::value_t::null: return "None";
    case ojson::value_t::boolean: return v.get<bool>() ? "True" : "False";
    default: return v.dump();
  }
}

// Takes a decoded code point, not a byte: 0xA0 here means U+00A0, whereas a raw 0xA0 byte can be
// the tail of another character.
bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x1C: case 0x1D: case 0x1E: case 0x1F:
    case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// Decodes one code point at s[i]; returns its length, or 0 for an invalid sequence.
size_t decode_one(std::string_view s, size_t i, char32_t& out) {
  unsigned char c = s[i];
  if (c < 0x80) {
    out = c;
    return 1;
  }
  size_t len;
  char32_t cp;
  if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F;
  else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F;
  else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07;
  else return 0;
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    unsigned char cc = s[i + k];
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Rejects code points written longer than needed, surrogates and values above U+10FFFF. The
  // bytes C0 80, for example, decode to 0 in two bytes and fail the first test.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  out = cp;
  return len;
}

// Length of the maximal invalid prefix to replace with one U+FFFD (at least 1 byte).
size_t invalid_len(std::string_view s, size_t i) {
  unsigned char c = s[i];
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) need = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    // The range of the second byte is narrowed for these lead bytes: after E0 or F0 a lower one
    // would be an overlong form, after ED a higher one a surrogate, and after F4 a higher one
    // would pass U+10FFFF.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else
    return 1;
  size_t k = 1;
  for (; k < need && i + k < s.size(); ++k) {
    unsigned char cc = s[i + k];
    // Stops before the first byte that cannot continue the sequence, so that byte is decoded
    // afresh. For E2 82 41 the result is 2: one U+FFFD, then the letter A is kept.
    if (k == 1 ? (cc < lo || cc > hi) : (cc & 0xC0) != 0x80) break;
  }
  return k;
}

// Splits the code point into groups of six bits behind a lead byte that tells the length; U+00E9
// becomes C3 A9. The value is not checked, so callers must pass valid code points.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) out += char(cp);
  else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

}  // namespace

// Never fails, and always advances because invalid_len returns at least 1.
std::u32string to_u32(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = decode_one(s, i, cp);
    if (n == 0) {
      out += U'\uFFFD';
      i += invalid_len(s, i);
    } else {
      out += cp;
      i += n;
    }
  }
  return out;
}

std::string from_u32(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  // Valid input is copied byte for byte; only broken input pays for the round trip.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  return from_u32(to_u32(bytes));
}

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = decode_one(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

size_t cp_len(std::string_view s) { return to_u32(s).size(); }

// n counts code points, so a multi-byte character is never split. Shorter text also goes through
// the round trip and has its invalid bytes replaced.
std::string cp_cut(std::string_view s, size_t n) {
  auto u = to_u32(s);
  if (u.size() <= n) return from_u32(u);
  return from_u32(std::u32string_view(u).substr(0, n));
}

// The second loop is bounded by b, so text made only of spaces ends with b equal to e and gives an
// empty string.
std::string strip(std::string_view s) {
  auto u = to_u32(s);
  size_t b = 0, e = u.size();
  while (b < e && is_unicode_space(u[b])) ++b;
  while (e > b && is_unicode_space(u[e - 1])) --e;
  return from_u32(std::u32string_view(u).substr(b, e - b));
}

std::string lstrip(std::string_view s) {
  auto u = to_u32(s);
  size_t b = 0;
  while (b < u.size() && is_unicode_space(u[b])) ++b;
  return from_u32(std::u32string_view(u).substr(b));
}

std::string rstrip(std::string_view s) {
  auto u = to_u32(s);
  size_t e = u.size();
  while (e > 0 && is_unicode_space(u[e - 1])) --e;
  return from_u32(std::u32string_view(u).substr(0, e));
}

namespace {
// Maps one code point to one, so the count never changes. It covers ASCII, Latin-1, Latin
// Extended-A, basic Greek and Cyrillic; everything else is returned unchanged. U+00D7, the
// multiplication sign, sits among the Latin-1 capitals and is skipped.
char32_t lower_cp(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x138 && c != 0x149 && c != 0x178 && c != 0x17F) {
    // Capitals and small letters alternate here, but the parity flips: capitals are even below
    // 0x138 and from 0x14A to 0x177, odd in the other stretches. So 0x100 gives 0x101, and 0x139
    // gives 0x13A.
    bool even_upper = (c < 0x138) || (c > 0x149 && c < 0x178);
    if (even_upper ? (c % 2 == 0) : (c % 2 == 1)) return c + 1;
    return c;
  }
  if (c == 0x178) return 0xFF;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}
// Mirrors lower_cp with the offsets reversed. U+00DF and U+03C2, the final sigma, stay as they
// are, and U+00FF goes to U+0178, outside the Latin-1 block.
char32_t upper_cp(char32_t c) {
  if (c >= 'a' && c <= 'z') return c - 32;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 32;
  if (c == 0xFF) return 0x178;
  if (c >= 0x100 && c <= 0x17F && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F) {
    bool even_upper = (c < 0x138) || (c > 0x149 && c < 0x178);
    if (even_upper ? (c % 2 == 1) : (c % 2 == 0)) return c - 1;
    return c;
  }
  if (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) return c - 32;
  if (c >= 0x430 && c <= 0x44F) return c - 32;
  if (c >= 0x450 && c <= 0x45F) return c - 80;
  return c;
}
}  // namespace

std::string lower(std::string_view s) {
  auto u = to_u32(s);
  for (auto& c : u) c = lower_cp(c);
  return from_u32(u);
}

std::string upper(std::string_view s) {
  auto u = to_u32(s);
  for (auto& c : u) c = upper_cp(c);
  return from_u32(u);
}

// Each code point up to U+00FF becomes one byte. Invalid UTF-8 throws too, because it decodes to
// U+FFFD, which is above the limit.
std::string encode_latin1(std::string_view utf8) {
  std::string out;
  for (char32_t c : to_u32(utf8)) {
    if (c > 0xFF) throw EncodeError("latin-1 codec can't encode character");
    out += char(c);
  }
  return out;
}

// Line ends are dropped and a final one adds no empty line: "a\n\nb\n" gives "a", "" and "b", and
// empty text gives an empty list.
std::vector<std::string> splitlines(std::string_view s) {
  std::vector<std::string> out;
  auto u = to_u32(s);
  std::u32string cur;
  for (size_t i = 0; i < u.size(); ++i) {
    char32_t c = u[i];
    bool brk = c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E ||
               c == 0x85 || c == 0x2028 || c == 0x2029;
    if (!brk) {
      cur += c;
      continue;
    }
    // Steps over the second half of a CR LF pair, which would otherwise count as an extra empty
    // line.
    if (c == '\r' && i + 1 < u.size() && u[i + 1] == '\n') ++i;
    out.push_back(from_u32(cur));
    cur.clear();
  }
  if (!cur.empty()) out.push_back(from_u32(cur));
  return out;
}

}  // namespace qv
