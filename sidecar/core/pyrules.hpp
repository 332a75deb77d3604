// The value and text rules the backend applies to JSON from the page, the cloud and its own files:
// truthiness, integer conversion, id coercion, Unicode trimming, code-point lengths, lossy UTF-8
// decoding, Latin-1 encoding and line splitting. Every place that needs one of these calls here.
#pragma once
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv {

using ojson = nlohmann::ordered_json;

// truthy: false for null, false, 0, 0.0, "", [] and {}; true otherwise.
bool truthy(const ojson& v);

// to_int: integers as they are, floats truncated toward zero, text trimmed and parsed as a decimal
// integer (sign allowed, underscores not). Booleans give 0/1 unless reject_bool. None when the value
// cannot be converted (null, other text, lists, objects, NaN and infinities, out of int64 range).
std::optional<int64_t> to_int(const ojson& v, bool reject_bool = false);

// to_float: numbers, and trimmed text that parses as a finite or infinite decimal float ("nan" and
// "inf" included, as the dynamic language does). Booleans give 0/1 unless reject_bool.
std::optional<double> to_float(const ojson& v, bool reject_bool = false);

// coerce_id: decimal text (after trimming) becomes an integer when it parses; integers stay; any
// other value is returned unchanged.
ojson coerce_id(const ojson& v);

// str_of: the value as text the way the dynamic language's str() renders it: text unchanged,
// null "None", true "True", integers in decimal, floats in shortest repr, containers as JSON.
std::string str_of(const ojson& v);

// Unicode white-space test for one code point (the dynamic language's str.isspace()).
bool is_unicode_space(char32_t cp);

// strip: removes Unicode white space at both ends (code-point aware).
std::string strip(std::string_view s);
std::string lstrip(std::string_view s);
std::string rstrip(std::string_view s);

// Code-point views of UTF-8 text. Invalid sequences count as one U+FFFD each.
std::u32string to_u32(std::string_view s);
std::string from_u32(std::u32string_view s);
size_t cp_len(std::string_view s);
// cp_cut: the first n code points of s.
std::string cp_cut(std::string_view s, size_t n);
// lower: simple Unicode lower-casing of ASCII, Latin-1 and Latin Extended-A/Greek/Cyrillic letters.
std::string lower(std::string_view s);
std::string upper(std::string_view s);

// decode_utf8_lossy: valid UTF-8 unchanged; each invalid sequence replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// encode_latin1: each code point as one byte; throws EncodeError above U+00FF.
struct EncodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
std::string encode_latin1(std::string_view utf8);

// splitlines: splits at \n, \r\n, \r (and the other Unicode line breaks), without the breaks.
std::vector<std::string> splitlines(std::string_view s);

}  // namespace qv
