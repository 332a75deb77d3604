/*
 * Tests the vault records and the storage helpers around them: which keys a record keeps, how its
 * sync state moves, when SshConfig converts values, and how deleted ids are collected. Each test
 * builds its own records, so the tests share no state and can run in any order. Expected values
 * are mostly compared as whole JSON values, which makes a change of kind, such as 22 against "22",
 * fail as well.
 */
#include <gtest/gtest.h>

#include <regex>

#include "core/models_terminal.hpp"
#include "core/storage.hpp"

namespace qv {
namespace {

TEST(Records, UnknownKeysSurviveOnlyThroughTheMapping) {
  // The first argument is the mapping, the second the named values; colour is not a declared field
  // and is dropped from the latter.
  Host named(ojson::object(), {{"label", "a"}, {"colour", "red"}});
  EXPECT_FALSE(named.has("colour"));
  EXPECT_EQ(named.label(), "a");
  Host mapped(ojson{{"label", "a"}, {"colour", "red"}});
  EXPECT_EQ(mapped.get("colour"), "red");
  EXPECT_EQ(mapped.json().begin().key(), "remote_instance");  // always the first key of a new record
  // Declared defaults are never filled in; absent and misspelt fields read as null.
  EXPECT_TRUE(mapped.protocol().is_null());
  EXPECT_TRUE(mapped.get("lable").is_null());
  // Erasing a key the record does not hold throws, whereas reading one gives null.
  EXPECT_THROW(mapped.erase("notes"), std::out_of_range);
  mapped.erase("colour");
  EXPECT_FALSE(mapped.has("colour"));
}

TEST(Records, SyncMarks) {
  Tag synced(ojson{{"remote_instance", {{"id", 5}, {"state", "synced"}, {"updated_at", nullptr}}}});
  synced.mark_updated();
  EXPECT_EQ(synced.remote_instance()["state"], "updated");
  synced.mark_synced();
  EXPECT_EQ(synced.remote_instance()["state"], "synced");
  // A record without a remote instance has no state to change, so mark_updated leaves it null
  // instead of creating one.
  Tag never;
  never.mark_updated();
  EXPECT_TRUE(never.remote_instance().is_null());
  ojson payload = {{"id", 9}, {"label", "x"}};
  // The id is moved out of the payload, which is why the payload is checked afterwards and holds
  // only the label.
  ojson ri = RemoteInstance::init_from_payload(payload);
  EXPECT_EQ(ri, (ojson{{"id", 9}, {"state", "synced"}, {"updated_at", nullptr}}));
  EXPECT_EQ(payload, (ojson{{"label", "x"}}));
}

TEST(Records, SshConfigAttributeWritesNormalise) {
  struct Case {
    const char* field;
    ojson in, want;
  } cases[] = {
      {"port", "2222", 2222},       {"port", "abc", nullptr},        {"port", 22, 22},
      {"port", nullptr, nullptr},   {"timeout", " 30 ", 30},         {"keep_alive_packages", "x", nullptr},
      {"use_ssh_key", "yes", true}, {"use_ssh_key", true, true},     {"use_ssh_key", "1", nullptr},
      {"strict_host_key_check", "no", false}, {"charset", "utf-8", "utf-8"},
  };
  for (auto& c : cases) {
    SshConfig s;
    s.set(c.field, c.in);
    EXPECT_EQ(s.get(c.field), c.want) << c.field << " " << c.in.dump();
  }
  // Conversion belongs to set() alone: the constructor and set_raw both keep "2222" as text.
  SshConfig built(ojson::object(), {{"port", "2222"}});
  EXPECT_EQ(built.port(), "2222");  // construction stores values unchanged
  SshConfig raw;
  raw.set_raw("port", "2222");
  EXPECT_EQ(raw.port(), "2222");
}

TEST(Records, DeclarationsAndOrders) {
  EXPECT_EQ(Group::type().allowed_fields(),
            (std::vector<std::string>{"label", "ssh_config", "parent_group", "id", "remote_instance"}));
  EXPECT_EQ(Group::type().fk_field_names(), (std::vector<std::string>{"ssh_config", "parent_group"}));
  EXPECT_TRUE(TagHost::type().crypto_fields.empty());
  std::vector<std::string> names;
  for (auto* t : clean_order()) names.push_back(t->name);
  EXPECT_EQ(names, (std::vector<std::string>{"TagHost", "PFRule", "Host", "Group", "Tag", "SshConfig", "Identity",
                                             "Snippet", "SshKey"}));
  EXPECT_EQ(record_type_by_set_name("sshkeycrypt_set"), &SshKey::type());
  // A Tag model is refused because the typed constructor compares the addresses of the two
  // RecordTypes.
  EXPECT_THROW(Host(Model(Tag::type())), std::invalid_argument);
  Host h;
  h.update_interaction_date();
  EXPECT_TRUE(std::regex_match(h.interaction_date().get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")));
}

TEST(Records, DeleteSets) {
  DeleteSets ds;
  Host pushed(ojson{{"remote_instance", {{"id", 7}, {"state", "synced"}}}});
  ds.store(pushed);
  // Storing the same record twice must leave a single 7, and the Host without a remote instance
  // must add nothing.
  ds.store(pushed);
  ds.store(Host());
  EXPECT_EQ(ds.json(), (ojson{{"host_set", {7}}}));
  DeleteSets other(ojson{{"host_set", {7, 9}}});
  // 7 goes, 9 stays, and the 8 that was never stored is ignored.
  other.remove_all("host_set", {7, 8});
  EXPECT_EQ(other.json()["host_set"], ojson({9}));
  // An empty list or null removes nothing and creates no key, while removing {1} from the missing
  // group_set below leaves an empty list under that name.
  other.remove_all("host_set", ojson::array());
  other.remove_all("tag_set", nullptr);
  EXPECT_EQ(other.json(), (ojson{{"host_set", {9}}}));
  other.remove_all("group_set", {1});
  EXPECT_EQ(other.json()["group_set"], ojson::array());
  EXPECT_EQ(DeleteSets::FIELD_NAMES.size(), 11u);
}

// Surrounding spaces and a sign are accepted, but text that is not wholly decimal, such as "1_0",
// comes back unchanged.
TEST(Records, StoreIdCoercion) {
  struct Case {
    ojson in, want;
  } cases[] = {{" 12 ", 12}, {"12", 12}, {"-3", -3}, {"abc", "abc"}, {nullptr, nullptr}, {12, 12}, {"1_0", "1_0"}};
  for (auto& c : cases) EXPECT_EQ(coerce_store_id(c.in), c.want) << c.in.dump();
}

}  // namespace
}  // namespace qv
