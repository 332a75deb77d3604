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
