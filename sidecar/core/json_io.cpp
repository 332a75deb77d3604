#include "core/json_io.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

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

void append_room(ojson& object, size_t room) {
  auto& members = object.get_ref<ojson::object_t&>();
  if (members.capacity() >= room) return;
  ojson::object_t grown;
  grown.reserve(room);
  for (auto& [name, member] : members) grown.emplace_back(name, std::move(member));
  members.swap(grown);
}

ojson& append_member(ojson& object, std::string key, ojson value) {
  auto& members = object.get_ref<ojson::object_t&>();
  if (members.size() == members.capacity()) append_room(object, std::max<size_t>(MIN_MEMBERS, 2 * members.size()));
  members.emplace_back(std::move(key), std::move(value));
  return members.back().second;
}

namespace {

// BoundedDom: builds the document as the library's own builder does (a repeated key keeps its first
// place and takes the last value), behind a depth count: opening one container too many stops the
// parse. Members are added through append_member, so that a growing object never copies the values
// it already holds (a reply's record lists, say, while the reply's later keys come in), and an
// object in a list that outgrows the first room grows at once to the members its previous sibling
// had (a list's records mostly have the same members), instead of doubling its way there.
class BoundedDom {
 public:
  // MAX_SIBLING_ROOM: the most members that growth makes room for (a record has about twenty): an
  // object never takes more than four times the room the library's own doubling gives it.
  static constexpr size_t MAX_SIBLING_ROOM = 32;

  using number_integer_t = ojson::number_integer_t;
  using number_unsigned_t = ojson::number_unsigned_t;
  using number_float_t = ojson::number_float_t;
  using string_t = ojson::string_t;
  using binary_t = ojson::binary_t;

  explicit BoundedDom(ojson& root) : root_(root) {}

  bool null() { return put(nullptr) != nullptr; }
  bool boolean(bool v) { return put(v) != nullptr; }
  bool number_integer(number_integer_t v) { return put(v) != nullptr; }
  bool number_unsigned(number_unsigned_t v) { return put(v) != nullptr; }
  bool number_float(number_float_t v, const string_t&) { return put(v) != nullptr; }
  // A text is copied, never moved: the lexer's buffer keeps its room for the next token.
  bool string(string_t& v) { return put(v) != nullptr; }
  bool binary(binary_t& v) { return put(ojson::binary(std::move(v))) != nullptr; }
  bool key(string_t& k) {
    Open& open = open_.back();
    auto& members = open.at->get_ref<ojson::object_t&>();
    for (auto& [name, value] : members)
      if (name == k) {
        member_ = &value;
        return true;
      }
    if (members.size() == MIN_MEMBERS && members.capacity() == MIN_MEMBERS && open.sibling_members > MIN_MEMBERS)
      append_room(*open.at, std::min(open.sibling_members, MAX_SIBLING_ROOM));
    member_ = &append_member(*open.at, k, nullptr);
    return true;
  }
  bool start_object(std::size_t) { return enter(ojson::value_t::object); }
  bool end_object() { return leave(); }
  bool start_array(std::size_t) { return enter(ojson::value_t::array); }
  bool end_array() { return leave(); }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    return false;
  }

 private:
  // put: the value placed where the parse stands (the root, the end of the open array, or the
  // member whose key came last); where it now is.
  ojson* put(ojson v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    ojson& at = *open_.back().at;
    if (at.is_array()) {
      auto& items = at.get_ref<ojson::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    *member_ = std::move(v);
    return member_;
  }
  bool enter(ojson::value_t kind) {
    if (open_.size() >= MAX_JSON_DEPTH) return false;
    size_t sibling_members = open_.empty() ? 0 : open_.back().sibling_members;
    ojson* at = put(kind);
    open_.push_back({at, kind == ojson::value_t::object ? sibling_members : 0});
    return true;
  }
  bool leave() {
    const ojson* closed = open_.back().at;
    open_.pop_back();
    if (closed->is_object() && !open_.empty() && open_.back().at->is_array())
      open_.back().sibling_members = closed->size();
    return true;
  }

  // Open: a container being filled; for a list, how many members its last object had; for an
  // object in a list, how many its previous sibling had.
  struct Open {
    ojson* at;
    size_t sibling_members;
  };
  ojson& root_;
  std::vector<Open> open_;  // the containers open, outermost first
  ojson* member_ = nullptr;   // the member whose key came last
};

}  // namespace

std::optional<ojson> parse_json(std::string_view text) {
  ojson v;
  BoundedDom dom(v);
  if (!ojson::sax_parse(text.begin(), text.end(), &dom)) return std::nullopt;
  return v;
}

}  // namespace qv
