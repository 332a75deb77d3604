// Reading a request's parameters and checking the sign-in state: the only code that looks into the
// raw `params` JSON of a control-channel request, on top of the value rules (core/pyrules). The sign-in gate of the namespaces is
// rpc/params.
//
// Every reader takes `params` as the router handed it to the handler. Params that are not an object
// (a non-empty list, a number) hold no member: every member reads as absent. A reader never throws
// RpcError; the strict text reader throws KindError, which the router answers with -32603
// "internal_error" before anything was written.
//
// Which reader to use:
//   member   the raw value (null when absent)   present/non_null  presence-based patches
//   text     text or null only                   any_text          any value written as text
//   integer  an integer with a default           flag              truthiness with a default
//   id       a record id for a lookup
#pragma once
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv {
using ojson = nlohmann::ordered_json;
}

namespace qv::param {

// KindError: a member holds a value of a kind the action cannot take (a number where text belongs).
struct KindError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// member: params[key]; null when absent or when params is not an object. The reference lives as long
// as params.
const ojson& member(const ojson& params, std::string_view key);

// present: params holds key, whatever its value (null included).
bool present(const ojson& params, std::string_view key);

// non_null: params holds key with a value other than null.
bool non_null(const ojson& params, std::string_view key);

// text: a member that must be text: absent or null gives "", text gives itself, any other kind
// throws KindError. The one-argument form applies the same rule to a value already read.
std::string text(const ojson& params, std::string_view key);
std::string text(const ojson& value);

// any_text: any member written as text: absent or null gives "", text gives itself, other values
// their written form (str_of: 5 -> "5", true -> "True", lists and objects as JSON). Never throws.
std::string any_text(const ojson& params, std::string_view key);
std::string any_text(const ojson& value);

// integer: the member converted to an integer (to_int: integers, floats truncated, decimal text,
// booleans 0/1); def when absent, null or not convertible. Range rules stay with the caller.
int64_t integer(const ojson& params, std::string_view key, int64_t def);

// flag: the member's truthiness (false for null, false, 0, "", [] and {}); def when absent.
bool flag(const ojson& params, std::string_view key, bool def = false);

// id: a record id for a lookup: decimal text becomes an integer, integers and other texts stay;
// none when absent, null, empty text, zero or false (such an id finds nothing). The one-argument form
// applies the same rule to a value already read.
std::optional<ojson> id(const ojson& params, std::string_view key);
std::optional<ojson> id(const ojson& value);

}  // namespace qv::param
