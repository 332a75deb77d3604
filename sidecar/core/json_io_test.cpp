#include "core/json_io.hpp"

#include <gtest/gtest.h>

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
