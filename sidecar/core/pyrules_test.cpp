/*
 * Checks the conversion and text rules with tables of inputs and expected results. Each test calls
 * the rules on literal values and shares no state with the others, so their order does not matter.
 * The table loops stream the input into the failure message, so a failing row names itself.
 */
#include "core/pyrules.hpp"

#include <gtest/gtest.h>

#include <cmath>

using qv::ojson;

TEST(PyRules, Truthy) {
  struct Case {
    ojson v;
    bool want;
  };
  // Truth goes by type and emptiness, not by what the text says: "0" and [0] are expected true
  // although the number 0 is false.
  std::vector<Case> cases = {
      {nullptr, false}, {false, false}, {true, true},   {0, false},         {-1, true},
      {0.0, false},     {0.1, true},    {"", false},    {"0", true},        {ojson::array(), false},
      {ojson::array({0}), true},        {ojson::object(), false},           {ojson{{"a", 1}}, true},
  };
  for (auto& c : cases) EXPECT_EQ(qv::truthy(c.v), c.want) << c.v.dump();
}

TEST(PyRules, ToInt) {
  struct Case {
    ojson v;
    std::optional<int64_t> want;
  };
  // A float loses its fraction toward zero, so -3.9 gives -3 and not -4, while the text "1.5"
  // gives no value. 1e300 and the long run of nines lie beyond int64 and must give no value
  // instead of wrapping.
  std::vector<Case> cases = {
      {42, 42},          {-7, -7},          {3.9, 3},          {-3.9, -3},       {" 12 ", 12},
      {"+5", 5},         {"-5", -5},        {"1.5", std::nullopt},            {"abc", std::nullopt},
      {"", std::nullopt}, {true, 1},        {false, 0},        {nullptr, std::nullopt},
      {ojson::array(), std::nullopt},       {"\u00a012\u2003", 12},           {1e300, std::nullopt},
      {"99999999999999999999", std::nullopt}, {"1_000", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(qv::to_int(c.v), c.want) << c.v.dump();
  EXPECT_EQ(qv::to_int(true, true), std::nullopt);
}

TEST(PyRules, ToFloat) {
  EXPECT_EQ(qv::to_float(" 2.5 "), 2.5);
  EXPECT_EQ(qv::to_float("1e3"), 1000.0);
  // NaN is unequal to itself, so EXPECT_EQ could not check this result.
  EXPECT_TRUE(std::isnan(*qv::to_float("NaN")));
  EXPECT_TRUE(std::isinf(*qv::to_float("-inf")));
  // The whole text has to be a number: a lone point, an exponent without digits and a hex prefix
  // give no value, not the part that could be read.
  EXPECT_EQ(qv::to_float("."), std::nullopt);
  EXPECT_EQ(qv::to_float("1e"), std::nullopt);
  EXPECT_EQ(qv::to_float("0x10"), std::nullopt);
  EXPECT_EQ(qv::to_float(true, true), std::nullopt);
}

TEST(PyRules, CoerceId) {
  // An ojson number and an ojson string never compare equal, so these rows check the type as well
  // as the digits.
  EXPECT_EQ(qv::coerce_id("123"), ojson(123));
  EXPECT_EQ(qv::coerce_id(" 123 "), ojson(123));
  EXPECT_EQ(qv::coerce_id("local:5"), ojson("local:5"));
  EXPECT_EQ(qv::coerce_id(7), ojson(7));
  EXPECT_EQ(qv::coerce_id(nullptr), ojson(nullptr));
}

TEST(PyRules, TextRules) {
  struct Trim {
    const char* in;
    const char* both;
    const char* left;
    const char* right;
  };
  for (auto t : std::vector<Trim>{{"\u3000 a b \t\n", "a b", "a b \t\n", "\u3000 a b"},
                                  {"", "", "", ""},
                                  {" \t\u2003\n", "", "", ""},
                                  {"x", "x", "x", "x"},
                                  {"\u00a0x ", "x", "x ", "\u00a0x"},
                                  {" \xff ", "\uFFFD", "\uFFFD ", " \uFFFD"}}) {
    EXPECT_EQ(qv::strip(t.in), t.both) << t.in;
    EXPECT_EQ(qv::lstrip(t.in), t.left) << t.in;
    EXPECT_EQ(qv::rstrip(t.in), t.right) << t.in;
  }
  // The four characters take 1, 2, 3 and 4 bytes, so a byte count would give 10.
  EXPECT_EQ(qv::cp_len("aç€😀"), 4u);
  EXPECT_EQ(qv::cp_cut("aç€😀x", 3), "aç€");
  EXPECT_EQ(qv::lower("ÁÉÍ ABC Ç"), "áéí abc ç");
  EXPECT_EQ(qv::upper("ação"), "AÇÃO");
  // The literal is split because a "b" straight after \xff would be read as another hex digit.
  EXPECT_EQ(qv::decode_utf8_lossy("a\xff" "b"), "a\uFFFDb");
  EXPECT_EQ(qv::decode_utf8_lossy("\xe2\x82"), "\uFFFD");  // truncated sequence: one replacement
  EXPECT_FALSE(qv::is_valid_utf8("\xed\xa0\x80"));           // surrogate
  EXPECT_EQ(qv::encode_latin1("é"), "\xe9");
  EXPECT_THROW(qv::encode_latin1("€"), qv::EncodeError);
  // "\r\n" is one break, while "\n\n" is two and leaves an empty line between them.
  auto lines = qv::splitlines("a\r\nb\rc\n\nd");
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c", "", "d"}));
  EXPECT_EQ(qv::str_of(nullptr), "None");
  EXPECT_EQ(qv::str_of(12), "12");
}
