#include "core/json_io.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using qv::ojson;

TEST(JsonIo, ThreeLayouts) {
  ojson v = ojson::object();
  v["port"] = 5;
  v["name"] = "São";
  v["list"] = ojson::array({1, "x", nullptr, true});
  v["empty"] = ojson::object();
  EXPECT_EQ(qv::dump_line(v), R"({"port": 5, "name": "S\u00e3o", "list": [1, "x", null, true], "empty": {}})");
  EXPECT_EQ(qv::dump_compact(v), R"({"port":5,"name":"S\u00e3o","list":[1,"x",null,true],"empty":{}})");
  EXPECT_EQ(qv::dump_compact(v, true), "{\"port\":5,\"name\":\"São\",\"list\":[1,\"x\",null,true],\"empty\":{}}");
  EXPECT_EQ(qv::dump_pretty(ojson{{"a", "ç"}, {"b", ojson::array({1})}}), "{\n  \"a\": \"ç\",\n  \"b\": [\n    1\n  ]\n}");
}

TEST(JsonIo, AstralAndInvalidText) {
  EXPECT_EQ(qv::dump_line(ojson("😀")), R"("\ud83d\ude00")");
  // Invalid UTF-8 in a string never fails the writer.
  EXPECT_EQ(qv::dump_line(ojson(std::string("a\xff"))), R"("a\ufffd")");
  EXPECT_FALSE(qv::parse_json("{bad"));
  EXPECT_EQ(*qv::parse_json(" [1] "), ojson::array({1}));
}

TEST(JsonIo, NestingDepthIsBounded) {
  auto arrays = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  auto objects = [](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += R"({"k":)";
    s += "0";
    return s + std::string(n, '}');
  };
  struct Case {
    std::string text;
    bool accepted;
  };
  const size_t max = qv::MAX_JSON_DEPTH;
  std::vector<Case> cases = {
      {arrays(max), true},
      {arrays(max + 1), false},
      {objects(max), true},
      {objects(max + 1), false},
      {arrays(100000), false},
      {objects(100000), false},
      // Mixed, and deep only in a later member.
      {R"({"a": 1, "b": )" + arrays(max - 1) + "}", true},
      {R"({"a": 1, "b": )" + arrays(max) + "}", false},
      // Brackets inside strings do not count.
      {R"(["[[[[)" + std::string(1000, '[') + R"("])", true},
      // Unclosed deep text is not JSON either way.
      {std::string(100000, '['), false},
  };
  for (auto& c : cases) {
    auto v = qv::parse_json(c.text);
    EXPECT_EQ(bool(v), c.accepted) << c.text.substr(0, 80) << " (" << c.text.size() << " bytes)";
    if (v) {
      EXPECT_EQ(qv::dump_compact(*v), qv::dump_compact(ojson::parse(c.text)));
    }
  }
}

// The compact ASCII text is the library's own, byte for byte, whatever the values hold; written into
// a buffer, it replaces what the buffer held.
TEST(JsonIo, CompactTextIsTheLibrarysOwn) {
  const std::vector<ojson> cases = {
      ojson::object(),
      ojson::array(),
      ojson(nullptr),
      ojson(true),
      ojson(false),
      ojson(0),
      ojson(-1),
      ojson(std::numeric_limits<int64_t>::min()),
      ojson(std::numeric_limits<uint64_t>::max()),
      ojson(1.5),
      ojson(1e300),
      ojson(-0.0),
      ojson(3.0),
      ojson(std::nan("")),
      ojson(""),
      ojson("plain ~ text"),
      ojson("quote \" backslash \\ slash /"),
      ojson(std::string("tab\tnl\ncr\rnul") + '\0' + "\x01\x1f"),
      ojson("del \x7f"),
      ojson("São 😀"),
      ojson("bad \xff\xfe utf8 \xc3"),
      ojson::binary({1, 2, 3}),
      ojson{{"k\xc3\xa9y", {{"n", ojson::array({1, "x", nullptr, ojson::object(), ojson::array()})}}},
            {"\"", -7},
            {"", 2.25}},
  };
  for (const ojson& v : cases) {
    std::string want = v.dump(-1, ' ', true, ojson::error_handler_t::replace);
    EXPECT_EQ(qv::dump_compact(v), want) << want;
    std::string into = "held before";
    qv::dump_compact_into(into, v);
    EXPECT_EQ(into, want);
  }
}
