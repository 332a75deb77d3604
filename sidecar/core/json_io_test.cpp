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

// The document parse_json builds is the library's own, member order and repeated keys included,
// whatever room its objects took on the way (lists of records of one shape, then of other shapes).
TEST(JsonIo, ParsedDocumentsAreTheLibrarysOwn) {
  std::string wide = "{", records = "[";
  for (int i = 0; i < 40; ++i)
    wide += std::string(i ? "," : "") + "\"k" + std::to_string(i) + "\":" + std::to_string(i);
  wide += "}";
  for (int i = 0; i < 30; ++i)
    records +=
        std::string(i ? "," : "") + R"({"id":)" + std::to_string(i) + R"(,"label":"h","a":1,"b":2,"c":3,"d":[{}]})";
  records += "," + wide + R"(,{},{"x":1},{"a":1,"b":2,"c":3,"d":4,"e":5,"f":6},)" + wide + "]";
  const char* texts[] = {
      R"({"b":1,"a":2,"b":3})",  // a repeated key keeps its place and takes the last value
      R"({"now":"t","host_set":[{"id":1}],"group_set":[],"tag_set":[{"id":2,"label":"x"}],"e":{}})",
      R"([[{"a":1,"b":2,"c":3,"d":4,"e":5}],[{"a":1}],{"a":{"b":{"c":[1,2.5,-3,true,null,"z"]}}}])",
      R"("text")",
  };
  std::vector<std::string> cases(std::begin(texts), std::end(texts));
  cases.push_back(wide);
  cases.push_back(records);
  for (const auto& text : cases) {
    auto parsed = qv::parse_json(text);
    ASSERT_TRUE(parsed) << text;
    ojson library = ojson::parse(text);
    EXPECT_EQ(*parsed, library) << text;
    EXPECT_EQ(parsed->dump(), library.dump()) << text;  // the same member order
  }
}
