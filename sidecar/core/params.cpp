/*
 * Reads single members out of request parameters and converts them by the value rules. The keyed
 * readers all reach the JSON through find, directly or by way of member, so its object check
 * covers them all. Most then hand the value to a one-argument form or to a conversion from
 * core/pyrules.
 */
#include "core/params.hpp"

#include "core/pyrules.hpp"

namespace qv::param {

namespace {

const ojson* find(const ojson& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

}  // namespace

const ojson& member(const ojson& params, std::string_view key) {
  // One shared null serves every miss, so the returned reference stays valid although nothing was
  // found.
  static const ojson none;
  const ojson* m = find(params, key);
  return m ? *m : none;
}

bool present(const ojson& params, std::string_view key) { return find(params, key) != nullptr; }

bool non_null(const ojson& params, std::string_view key) {
  const ojson* m = find(params, key);
  return m && !m->is_null();
}

std::string text(const ojson& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  throw KindError(std::string("expected text, got ") + value.type_name());
}

std::string text(const ojson& params, std::string_view key) { return text(member(params, key)); }

std::string any_text(const ojson& value) { return value.is_null() ? "" : str_of(value); }

std::string any_text(const ojson& params, std::string_view key) { return any_text(member(params, key)); }

int64_t integer(const ojson& params, std::string_view key, int64_t def) {
  return to_int(member(params, key)).value_or(def);
}

bool flag(const ojson& params, std::string_view key, bool def) {
  const ojson* m = find(params, key);
  // The default is for a missing key only: an explicit null gives false even when def is true.
  return m ? truthy(*m) : def;
}

std::optional<ojson> id(const ojson& value) {
  // Coercion comes first so that "0" turns into 0 and is rejected below like the number. " 12 "
  // gives 12, and true passes through as true.
  ojson v = coerce_id(value);
  if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty())) return std::nullopt;
  if (v.is_number_integer() && v.get<int64_t>() == 0) return std::nullopt;
  if (v.is_number_unsigned() && v.get<uint64_t>() == 0) return std::nullopt;
  if (v.is_boolean() && !v.get<bool>()) return std::nullopt;
  return v;
}

std::optional<ojson> id(const ojson& params, std::string_view key) { return id(member(params, key)); }

}  // namespace qv::param
