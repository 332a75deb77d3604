// The request parameter readers: tables of values of every kind, and params that are not an object.
#include <gtest/gtest.h>

#include "app/errors.hpp"
#include "core/params.hpp"

using namespace qv;

namespace {

// Parsing from text gives the values the kinds a parsed request would have, so 12 is a number and
// " 12 " is text.
ojson J(const char* s) { return ojson::parse(s); }

// The params every reader case reads from; "absent" is never a member.
const ojson P = J(R"({"null": null, "text": "a b", "blank": "", "spaced": " 7 ", "int": 12, "zero": 0,
  "float": 3.9, "true": true, "false": false, "list": [1], "empty_list": [], "object": {"x": 1},
  "digits": " 12 ", "zero_text": "0", "word": "x1", "neg": -4})");

}  // namespace

// Separates a missing key from a key holding null: both read as null through member, but only the
// second is present. Zero and false count as present and non-null, since these checks look at
// presence and not at truthiness.
TEST(Params, MemberAndPresence) {
  struct Case {
    const char* key;
    bool present, non_null;
    const char* member;
  };
  const Case cases[] = {
      {"absent", false, false, "null"}, {"null", true, false, "null"},  {"text", true, true, "\"a b\""},
      {"zero", true, true, "0"},        {"false", true, true, "false"}, {"object", true, true, R"({"x":1})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(param::present(P, c.key), c.present) << c.key;
    EXPECT_EQ(param::non_null(P, c.key), c.non_null) << c.key;
    // Comparing the dumped form also checks the kind: the number 0 dumps as 0, the text "0" would
    // carry quotes.
    EXPECT_EQ(param::member(P, c.key).dump(), c.member) << c.key;
  }
  // Params that are not an object hold no member.
  for (const char* params : {"[1]", "5", "\"text\"", "true", R"([{"text": "a"}])"}) {
    // The last case is a list whose element does have a "text" key; the readers must not look
    // inside it.
    ojson p = J(params);
    EXPECT_FALSE(param::present(p, "text")) << params;
    EXPECT_TRUE(param::member(p, "text").is_null()) << params;
    EXPECT_EQ(param::any_text(p, "text"), "") << params;
    // The unusual defaults 9 and true show that the caller's default comes back, not a plain zero
    // or false.
    EXPECT_EQ(param::integer(p, "text", 9), 9) << params;
    EXPECT_TRUE(param::flag(p, "text", true)) << params;
    EXPECT_FALSE(param::id(p, "text")) << params;
  }
}

// Runs the strict and the lenient reader over the same values. They agree on absent, null and
// text; for other kinds the strict one throws and the lenient one writes the value out, so true
// becomes "True" and [1] becomes "[1]".
TEST(Params, Text) {
  struct Case {
    const char* key;
    const char* strict;  // nullptr: KindError
    const char* any;
  };
  const Case cases[] = {
      {"absent", "", ""},         {"null", "", ""},           {"text", "a b", "a b"},       {"blank", "", ""},
      {"int", nullptr, "12"},     {"float", nullptr, "3.9"},  {"true", nullptr, "True"},    {"false", nullptr, "False"},
      {"list", nullptr, "[1]"},   {"object", nullptr, R"({"x":1})"},
  };
  for (const Case& c : cases) {
    if (c.strict) {
      EXPECT_EQ(param::text(P, c.key), c.strict) << c.key;
      // The one-argument form gets what member returned, so for "absent" this also covers the
      // shared null.
      EXPECT_EQ(param::text(param::member(P, c.key)), c.strict) << c.key;
    } else {
      EXPECT_THROW(param::text(P, c.key), param::KindError) << c.key;
      EXPECT_THROW(param::text(param::member(P, c.key)), param::KindError) << c.key;
    }
    EXPECT_EQ(param::any_text(P, c.key), c.any) << c.key;
    EXPECT_EQ(param::any_text(param::member(P, c.key)), c.any) << c.key;
  }
  // A kind error is not an RpcError: the router answers it with -32603 and the page sees no text.
  try {
    // The RpcError handler stands before the one for std::invalid_argument, so an RpcError would
    // fail the test even if it matched both.
    param::text(P, "int");
    FAIL() << "no KindError";
  } catch (const RpcError&) {
    FAIL() << "a kind error must not reach the page as an RpcError";
  } catch (const std::invalid_argument&) {
  }
}

// Uses one table for two readers because they judge the same value differently: "0" converts to
// the integer 0 but is true as a flag, being non-empty text, and "a b" is no integer yet also
// true.
TEST(Params, IntegerAndFlag) {
  struct Case {
    const char* key;
    int64_t integer;  // with default 99
    bool flag_false, flag_true;  // with default false, with default true
  };
  const Case cases[] = {
      {"absent", 99, false, true}, {"null", 99, false, false},  {"int", 12, true, true},
      {"zero", 0, false, false},   {"neg", -4, true, true},     {"float", 3, true, true},
      {"spaced", 7, true, true},   {"text", 99, true, true},    {"blank", 99, false, false},
      {"true", 1, true, true},     {"false", 0, false, false},  {"list", 99, true, true},
      {"empty_list", 99, false, false}, {"object", 99, true, true}, {"zero_text", 0, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(param::integer(P, c.key, 99), c.integer) << c.key;
    // Calling with both defaults shows where the default counts: only "absent" changes its answer
    // between false and true, while null stays false in both.
    EXPECT_EQ(param::flag(P, c.key), c.flag_false) << c.key;
    EXPECT_EQ(param::flag(P, c.key, true), c.flag_true) << c.key;
  }
}

// Values that cannot name a record give none, including "0", which is only recognised as zero
// after conversion. true is kept as a boolean, since only false is filtered out.
TEST(Params, Id) {
  struct Case {
    const char* key;
    const char* id;  // nullptr: none
  };
  const Case cases[] = {
      {"absent", nullptr}, {"null", nullptr},   {"blank", nullptr},  {"zero", nullptr},
      {"false", nullptr},  {"zero_text", nullptr}, {"int", "12"},     {"digits", "12"},
      {"word", "\"x1\""},  {"true", "true"},
  };
  for (const Case& c : cases) {
    auto got = param::id(P, c.key);
    auto got_value = param::id(param::member(P, c.key));
    if (!c.id) {
      EXPECT_FALSE(got) << c.key;
      EXPECT_FALSE(got_value) << c.key;
    } else {
      // ASSERT leaves the test on failure, so the empty optional is never dereferenced in the
      // lines below.
      ASSERT_TRUE(got) << c.key;
      EXPECT_EQ(got->dump(), c.id) << c.key;
      EXPECT_EQ(got_value->dump(), c.id) << c.key;
    }
  }
}
