/*
 * Decides whether a JSON record matches a set of lookups. A Query runs eval_lookup on its lookups
 * in order, and eval_lookup splits the key, walks the record to a field and hands field and value
 * to the equality, ordering or membership helper. The helpers throw QueryTypeError for kinds they
 * cannot compare, and that error passes through the Query to its caller.
 */
#include "core/query.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace qv {

namespace {

// Rank 0 covers null, booleans and objects, which have no order; less refuses them even against
// their own kind.
int kind_rank(const ojson& v) {
  if (v.is_number()) return 1;
  if (v.is_string()) return 2;
  if (v.is_array()) return 3;
  return 0;
}

// ordered: a < b for two values of one comparable kind; otherwise a QueryTypeError.
bool less(const ojson& a, const ojson& b) {
  int ra = kind_rank(a), rb = kind_rank(b);
  if (ra == 0 || ra != rb) throw QueryTypeError("values of different kinds cannot be ordered");
  // Arrays compare element by element through less itself, so [1, "a"] against [1, 2] throws at
  // the second pair, while [1, "a"] against [2, 2] is settled by the first.
  if (ra == 3) return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), less);
  return a < b;
}

bool exact_eq(const ojson& a, const ojson& b) {
  // Booleans and numbers are distinct kinds; numbers compare by value across int and float.
  if (a.is_boolean() != b.is_boolean()) return false;
  return a == b;
}

// An array is searched by exact_eq, a string by substring and an object by key name. Any other hay
// throws, so "contains" on a missing field, which reads as null, is an error and not false.
bool member(const ojson& needle, const ojson& hay) {
  if (hay.is_array())
    return std::any_of(hay.begin(), hay.end(), [&](const ojson& e) { return exact_eq(e, needle); });
  if (hay.is_string()) {
    if (!needle.is_string()) throw QueryTypeError("'in <string>' requires a string");
    return hay.get_ref<const std::string&>().find(needle.get_ref<const std::string&>()) != std::string::npos;
  }
  if (hay.is_object()) return needle.is_string() && hay.contains(needle.get_ref<const std::string&>());
  throw QueryTypeError("value is not a container");
}

const std::array<std::string_view, 8> OPS = {"eq", "ne", "gt", "lt", "le", "ge", "rcontains", "contains"};

}  // namespace

bool eval_lookup(const ojson& record, const std::string& key, const ojson& value) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = key.find('.', start);
    parts.push_back(key.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  std::string op = "eq";
  // The last part is an operator only when a path remains before it. A field that is itself named
  // "eq" under x is reached with "x.eq.eq", since one part is removed.
  if (parts.size() > 1 && std::find(OPS.begin(), OPS.end(), parts.back()) != OPS.end()) {
    op = parts.back();
    parts.pop_back();
  }
  const ojson* cur = &record;
  static const ojson null_value = nullptr;
  for (auto& p : parts) {
    // This returns before the operator is looked at, so even "ne" is false when the path steps
    // into a non-object.
    if (!cur->is_object()) return false;
    auto it = cur->find(p);
    // A missing field becomes null, which a lookup for null matches; a further step from it ends
    // in false above.
    cur = it == cur->end() ? &null_value : &*it;
  }
  const ojson& f = *cur;
  if (op == "eq") return exact_eq(f, value);
  if (op == "ne") return !exact_eq(f, value);
  if (op == "gt") return less(value, f);
  if (op == "lt") return less(f, value);
  // "le" and "ge" are the negated opposite order, so both kinds are still checked by less.
  if (op == "le") return !less(value, f);
  if (op == "ge") return !less(f, value);
  if (op == "contains") return member(value, f);
  return member(f, value);  // rcontains
}

bool Query::operator()(const ojson& record) const {
  // Both modes stop at the first deciding lookup, so a later one that would throw may never run.
  if (union_ == Union::Any) {
    for (auto& l : lookups_)
      if (eval_lookup(record, l.key, l.value)) return true;
    return false;
  }
  for (auto& l : lookups_)
    if (!eval_lookup(record, l.key, l.value)) return false;
  return true;
}

}  // namespace qv
