#include "core/json_io.hpp"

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

}  // namespace

std::string dump_line(const ojson& v, bool keep_unicode) {
  std::string out;
  write_line(v, !keep_unicode, out);
  return out;
}

std::string dump_compact(const ojson& v, bool keep_unicode) {
  return v.dump(-1, ' ', !keep_unicode, ojson::error_handler_t::replace);
}

std::string dump_pretty(const ojson& v) { return v.dump(2, ' ', false, ojson::error_handler_t::replace); }

std::optional<ojson> parse_json(std::string_view text) {
  auto v = ojson::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

}  // namespace qv
