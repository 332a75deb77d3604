/*
 * Checks the lookup language on sample records, first one lookup at a time and then combined by a
 * Query. The table covers the operators and dotted paths against a single host record. The second
 * test covers how All and Any join lookups, including a Query with none.
 */
#include "core/query.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(Query, LookupTable) {
  // The nested objects give the paths something to step through, while "group" is a plain number
  // so that "group.label" has to fail at its second step.
  ojson host = {{"id", 12},
                {"label", "web"},
                {"group", 7},
                {"ssh_config", {{"port", 22}, {"identity", {{"username", "root"}}}}},
                {"tags", {"a", "b"}},
                {"remote_instance", {{"id", 3}, {"state", "updated"}}}};
  struct Case {
    std::string key;
    ojson value;
    bool want;
  } cases[] = {
      {"id", 12, true},
      {"id", "12", false},  // exact comparison
      {"id.eq", 12, true},
      {"id.ne", 13, true},
      {"id.gt", 11, true},
      {"id.lt", 12, false},
      {"id.le", 12, true},
      {"id.ge", 13, false},
      {"missing", nullptr, true},
      {"missing", 0, false},
      {"ssh_config.port", 22, true},
      {"ssh_config.identity.username", "root", true},
      {"group.label", "x", false},  // a local id has no fields
      {"tags.contains", "a", true},
      {"tags.contains", "z", false},
      {"label.contains", "e", true},
      {"remote_instance.state.rcontains", ojson({"created", "updated"}), true},
      {"remote_instance.id.rcontains", ojson({1, 2}), false},
  };
  for (auto& c : cases) EXPECT_EQ(eval_lookup(host, c.key, c.value), c.want) << c.key << " " << c.value.dump();
  // The missing field reads as null, which has no order, so this throws, although the plain
  // "missing" lookup above simply matches null.
  EXPECT_THROW(eval_lookup(host, "missing.gt", 1), QueryTypeError);
  // Text against a number is refused instead of being converted.
  EXPECT_THROW(eval_lookup(host, "label.lt", 1), QueryTypeError);
}

TEST(Query, PushSelectionUnion) {
  Query push({{"remote_instance.state.rcontains", ojson({"created", "updated"})}, {"remote_instance", nullptr}},
             Union::Any);
  // The first lookup is false because "state" cannot be read from null; the second one then
  // matches the null itself.
  EXPECT_TRUE(push(ojson{{"remote_instance", nullptr}}));
  EXPECT_TRUE(push(ojson{{"remote_instance", {{"state", "created"}}}}));
  EXPECT_TRUE(push(ojson{{"remote_instance", {{"state", "updated"}}}}));
  EXPECT_FALSE(push(ojson{{"remote_instance", {{"state", "synced"}}}}));
  EXPECT_TRUE(Query({})(ojson::object()));
  // With no lookups, Any finds no match and is false, while All finds no failure and is true.
  EXPECT_FALSE(Query({}, Union::Any)(ojson::object()));
  Query both({{"a", 1}, {"b", 2}});
  EXPECT_TRUE(both(ojson{{"a", 1}, {"b", 2}}));
  EXPECT_FALSE(both(ojson{{"a", 1}, {"b", 3}}));
}

}  // namespace
}  // namespace qv
