#include "core/json_io.hpp"

#include <charconv>

namespace qv {

namespace {

std::string scalar(const ojson& v, bool ascii) {
  return v.dump(-1, ' ', ascii, ojson::error_handler_t::replace);
}

void write_line(const ojson& v, bool ascii, std::string& out) {
  if (v.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ", ";
      first = false;
      out += scalar(ojson(it.key()), ascii);
      out += ": ";
      write_line(it.value(), ascii, out);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ", ";
      first = false;
      write_line(e, ascii, out);
    }
    out += ']';
  } else {
    out += scalar(v, ascii);
  }
}

// AsciiCompactWriter: the library's compact ASCII text, written without its per-character work
// where that work changes nothing: a string of printable ASCII without quote or backslash goes out
// as it is, an integer as its digits; every other string and scalar is written by the library's own
// serializer into the same text.
class AsciiCompactWriter {
 public:
  explicit AsciiCompactWriter(std::string& out)
      : out_(out), library_(nlohmann::detail::output_adapter<char>(out), ' ', ojson::error_handler_t::replace) {}

  void value(const ojson& v) {
    switch (v.type()) {
      case ojson::value_t::object: {
        out_ += '{';
        bool first = true;
        for (const auto& [key, member] : v.get_ref<const ojson::object_t&>()) {
          if (!first) out_ += ',';
          first = false;
          text(key);
          out_ += ':';
          value(member);
        }
        out_ += '}';
        return;
      }
      case ojson::value_t::array: {
        out_ += '[';
        bool first = true;
        for (const ojson& item : v.get_ref<const ojson::array_t&>()) {
          if (!first) out_ += ',';
          first = false;
          value(item);
        }
        out_ += ']';
        return;
      }
      case ojson::value_t::string:
        text(v.get_ref<const std::string&>());
        return;
      case ojson::value_t::number_integer:
        digits(v.get<int64_t>());
        return;
      case ojson::value_t::number_unsigned:
        digits(v.get<uint64_t>());
        return;
      case ojson::value_t::boolean:
        out_ += v.get<bool>() ? "true" : "false";
        return;
      case ojson::value_t::null:
        out_ += "null";
        return;
      default:
        library_.dump(v, false, true, 0);
    }
  }

 private:
  void text(const std::string& s) {
    for (unsigned char c : s) {
      if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') {
        library_.dump(ojson(s), false, true, 0);
        return;
      }
    }
    out_ += '"';
    out_ += s;
    out_ += '"';
  }
  template <class N>
  void digits(N n) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, r.ptr);
  }

  std::string& out_;
  nlohmann::detail::serializer<ojson> library_;
};

}  // namespace

std::string dump_line(const ojson& v, bool keep_unicode) {
  std::string out;
  write_line(v, !keep_unicode, out);
  return out;
}

std::string dump_compact(const ojson& v, bool keep_unicode) {
  if (keep_unicode) return v.dump(-1, ' ', false, ojson::error_handler_t::replace);
  std::string out;
  dump_compact_into(out, v);
  return out;
}

void dump_compact_into(std::string& out, const ojson& v) {
  out.clear();
  AsciiCompactWriter(out).value(v);
}

std::string dump_pretty(const ojson& v) { return v.dump(2, ' ', false, ojson::error_handler_t::replace); }

namespace {

// BoundedDom: the library's own document builder behind a depth count; opening one container too
// many stops the parse.
class BoundedDom {
 public:
  using number_integer_t = ojson::number_integer_t;
  using number_unsigned_t = ojson::number_unsigned_t;
  using number_float_t = ojson::number_float_t;
  using string_t = ojson::string_t;
  using binary_t = ojson::binary_t;

  explicit BoundedDom(ojson& root) : dom_(root, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool key(string_t& v) { return dom_.key(v); }
  bool start_object(std::size_t n) { return open() && dom_.start_object(n); }
  bool end_object() { return close() && dom_.end_object(); }
  bool start_array(std::size_t n) { return open() && dom_.start_array(n); }
  bool end_array() { return close() && dom_.end_array(); }
  template <class Exception>
  bool parse_error(std::size_t pos, const std::string& token, const Exception& ex) {
    return dom_.parse_error(pos, token, ex);
  }

 private:
  bool open() { return ++depth_ <= MAX_JSON_DEPTH; }
  bool close() {
    --depth_;
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<ojson> dom_;
  size_t depth_ = 0;
};

}  // namespace

std::optional<ojson> parse_json(std::string_view text) {
  ojson v;
  BoundedDom dom(v);
  if (!ojson::sax_parse(text.begin(), text.end(), &dom)) return std::nullopt;
  return v;
}

}  // namespace qv
