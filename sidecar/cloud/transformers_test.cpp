/*
 * Runs BulkTransformer, sort_groups and the two controllers against a real store in a temporary
 * folder. A test fills the store with plain records, then builds a request from it or applies a
 * hand-written reply, and reads the records, delete sets, quarantine file or log back. Replies
 * carry texts sealed with the vault's own cipher, or with a foreign one where opening has to fail.
 * A push and its reply must go through one transformer object, since it remembers what it sent.
 * The group order is checked against a slow reference on fixed and random input.
 */
#include "cloud/transformers.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "core/crypto/rncryptor.hpp"
#include "cloud/log_tap_testing.hpp"
#include "core/files.hpp"
#include "core/logging.hpp"
#include "core/pyrules.hpp"
#include "core/storage.hpp"
#include "harness/sidecar.hpp"

namespace qv::cloud {
namespace {

using qv::testing::LogTap;

namespace fs = std::filesystem;

// Builds a record's remote_instance. The default state "synced" keeps the record out of a request;
// "updated" or "created" makes it pending, and a null remote_instance in its place marks a record
// the server has not seen.
ojson remote(ojson id, const char* state = "synced") {
  return {{"id", std::move(id)}, {"state", state}, {"updated_at", "2026-01-01T00:00:00Z"}};
}

// Vault: a store view over a temporary app folder, its configuration and the exchange's controllers.
struct Vault {
  // Members are initialised in declaration order, and later ones use earlier ones: open() reads
  // dir and cipher, crypto takes cipher, accounts takes cfg. Moving st above dir or cipher would
  // open the store with members that do not exist yet.
  qvtest::TempDir dir;
  std::shared_ptr<const RNCryptor> cipher =
      std::make_shared<const RNCryptor>("account pw", std::string("saltsalt"), std::string("hmachmac"));
  std::unique_ptr<ApplicationStorage> st = open();
  Config cfg{AppCommand{dir.path()}};
  CryptoController crypto{cipher};
  AccountManager accounts{cfg};

  std::unique_ptr<ApplicationStorage> open() {
    return std::make_unique<ApplicationStorage>(AppCommand{dir.path()}, cipher, SaveKind::Sync, ReadKind::Plain,
                                                DeleteKind::Soft);
  }
  // Gives a new transformer on each call. It reads synchronize_key when constructed, so keys() has
  // to come first, and it knows nothing of earlier payloads, so a test that matches a reply to the
  // records it sent keeps one transformer in a variable.
  BulkTransformer transformer() { return BulkTransformer(*st, crypto, accounts); }
  // put: a record stored as given (relations as local ids).
  void put(const RecordType& type, ojson rec) { st->raw_list(type).push_back(std::move(rec)); }
  // Returns a copy, so a list taken before a reply is applied does not show its effect.
  ojson list(const RecordType& type) { return st->raw_list(type); }
  // Searches by local id, not by server id. A record that is absent comes back as JSON null, which
  // is how the tests check that something was deleted or not stored.
  ojson one(const RecordType& type, const ojson& id) {
    for (auto& r : st->raw_list(type))
      if (r["id"] == id) return r;
    return nullptr;
  }
  std::string seal(const std::string& s) const { return cipher->encrypt(s); }
  Applied pull(const ojson& reply) { return transformer().to_model(reply, ReplyKind::Pull); }
  // Writes the setting to the configuration file. A transformer built earlier keeps the sets it
  // was constructed with.
  void keys(bool on) {
    cfg.set("Settings", "synchronize_key", on ? "yes" : "no");
    cfg.write();
  }
};

// Adds the `now` member, without which a reply is refused; the cases of malformed replies include
// one built without this helper for that reason. The argument is taken by value, so the caller's
// JSON stays as it was.
ojson reply_with(ojson sets) {
  sets["now"] = "2026-12-17T10:00:00Z";
  return sets;
}

// ---- building a request ----

TEST(BulkPayload, PendingRecordsWithRelationsSealedFieldsAndMemberOrder) {
  Vault v;
  // This group is synced and so is not sent itself, but host 30 points to it: the relation has to
  // go out as the group's server id, 501.
  v.put(Group::type(), {{"id", 10}, {"label", "prod"}, {"ssh_config", nullptr}, {"parent_group", nullptr},
                        {"remote_instance", remote(501)}});
  // These settings have no server id yet, so host 30 can name them in the request only by set name
  // and local id, "sshconfig_set/20".
  v.put(SshConfig::type(), {{"id", 20}, {"port", 2222}, {"wg_config", "[Interface]\nPrivateKey = k"},
                            {"proxy_jump", ""}, {"remote_instance", nullptr}});
  v.put(Host::type(), {{"id", 30}, {"label", "web"}, {"address", "10.0.0.5"}, {"group", 10}, {"ssh_config", 20},
                       {"notes", ""}, {"protocol", "ssh"}, {"remote_instance", nullptr}});
  v.put(Host::type(), {{"id", 31}, {"label", "db"}, {"address", "10.0.0.6"}, {"notes", "n"},
                       {"remote_instance", remote(777, "updated")}});
  v.put(Host::type(), {{"id", 32}, {"label", "synced"}, {"address", "a"}, {"remote_instance", remote(778)}});
  v.put(Tag::type(), {{"id", 40}, {"label", "t"}, {"remote_instance", remote(900, "created")}});
  // knownhost_set is not among the record sets of the request, yet its deletions are expected to
  // pass through unchanged.
  v.st->low_set("delete_sets", {{"host_set", {55}}, {"knownhost_set", {3}}});

  ojson p = v.transformer().to_payload("2026-12-01T00:00:00Z");
  // ojson keeps members in insertion order, so comparing the key list checks the order on the
  // wire. A set follows the sets its relations point to: keys before identities, groups before
  // hosts, hosts and tags before their links.
  std::vector<std::string> keys;
  for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"last_synced", "delete_sets", "sshkeycrypt_set", "snippet_set",
                                            "identity_set", "sshconfig_set", "tag_set", "group_set", "host_set",
                                            "pfrule_set", "taghost_set"}));
  EXPECT_EQ(p["last_synced"], "2026-12-01T00:00:00Z");
  EXPECT_EQ(p["delete_sets"], ojson({{"host_set", {55}}, {"knownhost_set", {3}}}));
  EXPECT_TRUE(p["group_set"].empty());  // synced: not sent

  ASSERT_EQ(p["host_set"].size(), 2u);
  const ojson& web = p["host_set"][0];
  std::vector<std::string> members;
  for (auto it = web.begin(); it != web.end(); ++it) members.push_back(it.key());
  // The members come from the declared fields, not from the stored record: interaction_date was
  // not stored and is still sent, as null. A record new to the server carries local_id but no id,
  // state or updated_at.
  EXPECT_EQ(members, (std::vector<std::string>{"label", "address", "group", "ssh_config", "interaction_date",
                                               "protocol", "notes", "local_id"}));
  EXPECT_EQ(web["group"], 501);
  EXPECT_EQ(web["ssh_config"], "sshconfig_set/20");
  EXPECT_EQ(web["notes"], "");  // empty: sent as it is, not sealed
  EXPECT_TRUE(web["interaction_date"].is_null());
  EXPECT_EQ(web["local_id"], 30);
  EXPECT_NE(web["label"], "web");
  // A sealed text is checked by opening it, not by comparing it with an expected ciphertext.
  EXPECT_EQ(v.cipher->decrypt(web["label"].get<std::string>()), "web");
  EXPECT_EQ(v.cipher->decrypt(web["address"].get<std::string>()), "10.0.0.5");

  // Store order is kept, and synced host 32 is skipped, so host 31 comes second. Its id, state and
  // updated_at are taken from its remote_instance.
  const ojson& db = p["host_set"][1];
  EXPECT_EQ(db["id"], 777);
  EXPECT_EQ(db["state"], "updated");
  EXPECT_EQ(db["updated_at"], "2026-01-01T00:00:00Z");
  EXPECT_EQ(v.cipher->decrypt(db["notes"].get<std::string>()), "n");

  ASSERT_EQ(p["sshconfig_set"].size(), 1u);
  EXPECT_EQ(v.cipher->decrypt(p["sshconfig_set"][0]["wg_config"].get<std::string>()), "[Interface]\nPrivateKey = k");
  EXPECT_EQ(p["tag_set"].size(), 1u);  // "created" is pending too
  // The store keeps its plain values.
  EXPECT_EQ(v.one(Host::type(), 30)["label"], "web");
}

TEST(BulkPayload, WithoutKeySyncIdentitiesAndKeysStayHome) {
  Vault v;
  // Has to run before transformer() below, which fixes the carried sets.
  v.keys(false);
  v.put(SshKey::type(), {{"id", 1}, {"label", "k"}, {"private_key", "PRIV"}, {"remote_instance", nullptr}});
  v.put(Identity::type(), {{"id", 2}, {"label", "i"}, {"username", "u"}, {"password", "pw"}, {"ssh_key", 1},
                           {"remote_instance", nullptr}});
  v.put(SshConfig::type(), {{"id", 3}, {"identity", 2}, {"remote_instance", nullptr}});
  ojson p = v.transformer().to_payload("t");
  EXPECT_FALSE(p.contains("identity_set"));
  EXPECT_FALSE(p.contains("sshkeycrypt_set"));
  ASSERT_EQ(p["sshconfig_set"].size(), 1u);
  // The relation to a set that does not travel is left out altogether instead of being sent as
  // null. startup_snippet, whose set does travel, is present although the stored record lacks it.
  EXPECT_FALSE(p["sshconfig_set"][0].contains("identity"));
  EXPECT_TRUE(p["sshconfig_set"][0].contains("startup_snippet"));
}

// to_payload has to refuse a store it cannot describe completely. The cases cover a direct
// relation, one reached through another record, and a value that cannot be sealed because it is
// not text.
TEST(BulkPayload, RefusedForDanglingRelationsAndNonTextSecrets) {
  struct Case {
    const char* name;
    std::function<void(Vault&)> setup;
  } cases[] = {
      {"host names a missing group",
       [](Vault& v) { v.put(Host::type(), {{"id", 1}, {"group", 99}, {"remote_instance", nullptr}}); }},
      {"a synced host's settings name a missing identity",
       [](Vault& v) {
         // Both records are synced, so neither would be sent. The request is still refused,
         // because relations are followed from host 1 to settings 2 and on to the missing identity
         // 98.
         v.put(SshConfig::type(), {{"id", 2}, {"identity", 98}, {"remote_instance", remote(5)}});
         v.put(Host::type(), {{"id", 1}, {"ssh_config", 2}, {"remote_instance", remote(6)}});
       }},
      {"a label that is a number", [](Vault& v) { v.put(Tag::type(), {{"id", 1}, {"label", 5}, {"remote_instance", nullptr}}); }},
  };
  for (auto& c : cases) {
    Vault v;
    c.setup(v);
    EXPECT_THROW(v.transformer().to_payload("t"), SyncFailure) << c.name;
  }
}

// Relations are followed through related records, so 1 under 2 under 1 would go round forever if
// the walk did not notice where it had been. Such a loop in the store is tolerated: both groups
// are sent with their parents as they stand.
TEST(BulkPayload, StoredLoopOfParentsNeitherHangsNorFails) {
  Vault v;
  v.put(Group::type(), {{"id", 1}, {"label", "a"}, {"parent_group", 2}, {"remote_instance", nullptr}});
  v.put(Group::type(), {{"id", 2}, {"label", "b"}, {"parent_group", 1}, {"remote_instance", nullptr}});
  ojson p = v.transformer().to_payload("t");
  EXPECT_EQ(p["group_set"].size(), 2u);
  EXPECT_EQ(p["group_set"][0]["parent_group"], "group_set/2");
}

// ---- applying a reply ----

TEST(BulkApply, NewRecordsRelationsAndDefaults) {
  Vault v;
  // A relation may arrive as a bare integer or as an object with an id; host 9 uses both, for
  // ssh_config and group. Server ids become local ids on the way in: ssh_config 7 is the entry
  // with local_id 70, so the host stores 70. Text such as "90" is accepted as a local_id and
  // stored as the integer 90.
  ojson reply = reply_with({
      {"sshconfig_set", {{{"id", 7}, {"port", "2200"}, {"identity", nullptr}, {"startup_snippet", nullptr},
                          {"wg_config", v.seal("[Interface]")}, {"local_id", 70}}}},
      {"group_set", {{{"id", 8}, {"label", v.seal("g")}, {"ssh_config", nullptr}, {"parent_group", nullptr}}}},
      {"host_set", {{{"id", 9}, {"label", v.seal("h")}, {"address", v.seal("1.2.3.4")}, {"group", {{"id", 8}}},
                     {"ssh_config", 7}, {"local_id", "90"}}}},
      {"tag_set", {{{"id", 11}, {"label", v.seal("t")}, {"local_id", 110}}}},
      {"taghost_set", {{{"id", 12}, {"host", 9}, {"tag", 11}}, {{"id", 13}, {"host", 9}, {"tag", nullptr}}}},
  });
  Applied a = v.pull(reply);
  EXPECT_EQ(a.last_synced, "2026-12-17T10:00:00Z");
  ojson host = v.one(Host::type(), 90);
  ASSERT_TRUE(host.is_object());
  EXPECT_EQ(host["label"], "h");
  EXPECT_EQ(host["address"], "1.2.3.4");
  EXPECT_EQ(host["ssh_config"], 70);
  EXPECT_EQ(host["protocol"], "ssh");  // default of a missing member
  EXPECT_EQ(host["notes"], "");
  EXPECT_EQ(host["remote_instance"]["id"], 9);
  EXPECT_EQ(host["remote_instance"]["state"], "synced");
  ojson group = v.list(Group::type())[0];
  // The group entry has no local_id, so its local id is chosen by the store and the test has to
  // read it back instead of expecting a number.
  EXPECT_EQ(host["group"], group["id"]);
  EXPECT_EQ(v.one(SshConfig::type(), 70)["port"], 2200);  // the settings' own normalisation
  ojson links = v.list(TagHost::type());
  ASSERT_EQ(links.size(), 1u);  // the link without a tag is not kept
  EXPECT_EQ(links[0]["tag"], 110);
}

// A local_id that is no integer id is not taken: the record gets an id of its own, and the relations
// the same reply makes to it are stored.
TEST(BulkApply, LocalIdThatIsNoIdGivesAFreshOne) {
  // The values cover unusable text, a fraction, a boolean, an array and an object. None of them
  // may end up as the record's id or make the exchange fail.
  for (ojson lid : {ojson(")0"), ojson("abc"), ojson(1.5), ojson(true), ojson::array({7}), ojson{{"id", 7}}}) {
    SCOPED_TRACE(lid.dump());
    Vault v;
    v.pull(reply_with({
        {"host_set", {{{"id", 9}, {"label", v.seal("h")}, {"group", nullptr}, {"ssh_config", nullptr}, {"local_id", lid}}}},
        {"tag_set", {{{"id", 11}, {"label", v.seal("t")}, {"local_id", 110}}}},
        {"taghost_set", {{{"id", 12}, {"host", 9}, {"tag", 11}}}},
    }));
    ojson hosts = v.list(Host::type());
    ASSERT_EQ(hosts.size(), 1u);
    ASSERT_TRUE(hosts[0]["id"].is_number_integer());
    EXPECT_NE(hosts[0]["id"], 0);
    ojson links = v.list(TagHost::type());
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0]["host"], hosts[0]["id"]);
    EXPECT_EQ(links[0]["tag"], 110);
    // to_payload throws when a relation matches no record, so building a request also shows that
    // the link's host and tag can be found again.
    EXPECT_NO_THROW(v.transformer().to_payload("t"));
  }
}

TEST(BulkApply, GroupsAreAppliedParentsFirstAndNoCycleIsStored) {
  Vault v;
  // id and parent are server ids, lid is the local id. The parent is wrapped in an object because
  // a group's parent_group given as a bare integer is refused, unlike a host's group.
  auto g = [&](int id, ojson parent, int lid) {
    return ojson{{"id", id}, {"label", v.seal("g" + std::to_string(id))}, {"ssh_config", nullptr},
                 {"parent_group", parent.is_null() ? ojson(nullptr) : ojson{{"id", parent}}}, {"local_id", lid}};
  };
  // Grandchild, child, root: listed child first.
  v.pull(reply_with({{"group_set", {g(3, 2, 30), g(2, 1, 20), g(1, nullptr, 10)}}}));
  // Server chain 3 under 2 under 1 becomes local chain 30 under 20 under 10. Applied in reply
  // order, group 3 would have been read before its parent existed.
  EXPECT_EQ(v.one(Group::type(), 30)["parent_group"], 20);
  EXPECT_EQ(v.one(Group::type(), 20)["parent_group"], 10);
  EXPECT_TRUE(v.one(Group::type(), 10)["parent_group"].is_null());

  // A server that closes loops: 1 under 3 (3 is under 2, under 1), and 5 under itself.
  LogTap tap;
  // Group 3 is not in this reply but is in the store, so the parent of 1 can be resolved: storing
  // it would give 10 under 30 under 20 under 10. The loop has to be found by walking the stored
  // parents, not by looking at the reply alone.
  v.pull(reply_with({{"group_set", {g(1, 3, 10), g(5, 5, 50)}}}));
  // Sent a second time, group 5 already exists, so its own server id now resolves from the store
  // and the self reference is tried on an existing record.
  v.pull(reply_with({{"group_set", {g(5, 5, 50)}}}));
  EXPECT_TRUE(v.one(Group::type(), 10)["parent_group"].is_null());
  EXPECT_TRUE(v.one(Group::type(), 50)["parent_group"].is_null());
  // The log message is matched by its text, so rewording it means changing this line too.
  EXPECT_NE(tap.text().find("fecharia um ciclo"), std::string::npos);

  // Two new groups naming each other: placed after the others in reply order; the second closes
  // the loop and is stored without its parent.
  Vault w;
  w.pull(reply_with({{"group_set", {g(6, 7, 60), g(7, 6, 70), g(8, nullptr, 80)}}}));
  EXPECT_EQ(w.list(Group::type())[0]["id"], 80);
  EXPECT_TRUE(w.one(Group::type(), 60)["parent_group"].is_null());  // 7 was not there yet
  EXPECT_EQ(w.one(Group::type(), 70)["parent_group"], 60);
  w.pull(reply_with({{"group_set", {g(6, 7, 60), g(7, 6, 70)}}}));
  // Both groups now exist, so either link could be resolved. The test does not fix which one is
  // kept, only that they do not end up naming each other.
  ojson a = w.one(Group::type(), 60)["parent_group"], b = w.one(Group::type(), 70)["parent_group"];
  EXPECT_FALSE(a == ojson(70) && b == ojson(60)) << a << " " << b;
}

// quadratic_order: the group order as repeated passes over the unplaced entries work it out, the
// reference sort_groups must agree with.
ojson quadratic_order(const ojson& entries) {
  std::vector<ojson> left, placed;
  std::set<std::string> placed_ids;
  for (const ojson& e : entries) {
    if (e["parent_group"].is_null()) {
      placed.push_back(e);
      // Ids are compared as JSON text, so the integer 1 and the string "1" stay different ids, and
      // a missing id counts as null.
      placed_ids.insert(e.value("id", ojson(nullptr)).dump());
    } else {
      left.push_back(e);
    }
  }
  // Takes one pass per level in the worst case. For entries 3 under 2, 2 under 1 and root 1, in
  // that order, the first pass skips 3 and places 2, and the second places 3.
  while (!left.empty()) {
    std::vector<ojson> rest;
    bool any = false;
    for (ojson& e : left) {
      if (placed_ids.count(e["parent_group"]["id"].dump())) {
        // The id is recorded at once, so a child later in the same pass can already be placed. It
        // also has to be read before the next line moves the entry away.
        placed_ids.insert(e.value("id", ojson(nullptr)).dump());
        placed.push_back(std::move(e));
        any = true;
      } else {
        rest.push_back(std::move(e));
      }
    }
    left = std::move(rest);
    // A pass that places nothing cannot be followed by one that does: what is left sits in or
    // below a loop, or below an unknown parent. Those entries are appended in reply order, and
    // without the break the loop would not end.
    if (!any) {
      for (ojson& e : left) placed.push_back(std::move(e));
      break;
    }
  }
  return ojson(placed);
}

TEST(BulkApply, GroupOrderMatchesRepeatedPasses) {
  // group: an entry with id and parent id (null: a root; "tag" tells entries with one id apart).
  auto group = [](ojson id, ojson parent, int tag = 0) {
    return ojson{{"id", std::move(id)}, {"parent_group", parent.is_null() ? ojson(nullptr) : ojson{{"id", parent}}}, {"tag", tag}};
  };
  // "mixed chain" shows why the pass order matters. Root 1 is placed first; the first pass skips
  // 4, places 2 and 3, skips 5 and places 6; the second places 4 and 5. The result is 1, 2, 3, 6,
  // 4, 5, which a plain walk from parent to children would not give.
  struct Case {
    const char* name;
    ojson entries;
  } cases[] = {
      {"empty", ojson::array()},
      {"child first", {group(3, 2), group(2, 1), group(1, nullptr)}},
      {"parent first", {group(1, nullptr), group(2, 1), group(3, 2)}},
      {"mixed chain", {group(4, 3), group(2, 1), group(1, nullptr), group(3, 2), group(5, 4), group(6, 1)}},
      {"loop after the placeable", {group(6, 7), group(7, 6), group(8, nullptr), group(9, 8)}},
      {"self parent", {group(5, 5), group(1, nullptr)}},
      {"unknown parent", {group(2, 404), group(1, nullptr), group(3, 2)}},
      {"one id twice", {group(2, 1, 1), group(1, 9), group(3, 1), group(1, nullptr, 2), group(9, nullptr), group(4, 2)}},
      {"parent id null", {{{"id", nullptr}, {"parent_group", nullptr}}, {{"id", 2}, {"parent_group", {{"id", nullptr}}}}}},
      {"ids of other kinds", {group("a", nullptr), group(1, "a"), group("1", 1), group(2, "1")}},
  };
  for (const auto& c : cases) EXPECT_EQ(sort_groups(c.entries), quadratic_order(c.entries)) << c.name;
  // Random forests with repeated ids, loops and missing parents.
  std::mt19937 rng(20261218);
  // The generator has a fixed seed, so a failing round comes back on the next run, and the
  // assertion prints its entries.
  for (int round = 0; round < 2000; ++round) {
    // Up to 39 entries share at most 30 ids, so repeated ids are common.
    int n = int(rng() % 40), ids = 1 + int(rng() % 30);
    ojson entries = ojson::array();
    for (int i = 0; i < n; ++i) {
      // About one entry in five is a root. Parents are drawn from three more values than the ids
      // are: with ids 0 to 9, a parent of 10, 11 or 12 matches no entry.
      ojson parent = rng() % 5 == 0 ? ojson(nullptr) : ojson(int(rng() % (ids + 3)));
      entries.push_back(group(int(rng() % ids), parent, i));
    }
    ASSERT_EQ(sort_groups(entries), quadratic_order(entries)) << entries.dump();
  }
  // A long chain sent child first comes out parents first.
  ojson chain = ojson::array();
  // The worst case for repeated passes: the 2999 entries that are not roots would be looked at
  // 2999 + 2998 + ... + 1 = 4,498,500 times. The expected order is plain here, so it is checked
  // directly instead of through the reference.
  for (int i = 3000; i >= 1; --i) chain.push_back(group(i, i > 1 ? ojson(i - 1) : ojson(nullptr)));
  ojson sorted = sort_groups(chain);
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(sorted[i]["id"], i + 1);
}

// Applying a reply leaves every record where it was in its list: those the reply returns are
// changed in place, and those it does not return (written since the last push, or changed and not
// pushed yet) are not pushed ahead of them.
TEST(BulkApply, RecordsKeepTheirPlaceInTheirList) {
  Vault v;
  v.put(Tag::type(), {{"id", 1}, {"label", "one"}, {"remote_instance", remote(11)}});
  v.put(Tag::type(), {{"id", 2}, {"label", "mine"}, {"remote_instance", remote(12, "updated")}});
  v.put(Tag::type(), {{"id", 3}, {"label", "three"}, {"remote_instance", remote(13)}});
  // No remote_instance member at all; the record counts as new just like one where it is null, and
  // is among the two sent further down.
  v.put(Tag::type(), {{"id", 4}, {"label", "new here"}});
  auto tag = [&](int sid, const std::string& label, ojson local_id = nullptr) {
    ojson e = {{"id", sid}, {"label", v.seal(label)}};
    if (!local_id.is_null()) e["local_id"] = local_id;
    return e;
  };
  auto ids_and_labels = [&] {
    ojson out = ojson::array();
    for (const ojson& t : v.list(Tag::type())) out.push_back({t["id"], t["label"]});
    return out;
  };
  // The reply lists 13, 11, 12, 15 against a store order of 11, 12, 13. Tag 2 keeps "mine" because
  // its change is not pushed yet, and only 15, which matches no record, is appended.
  v.pull(reply_with({{"tag_set", {tag(13, "three'"), tag(11, "one'"), tag(12, "theirs"), tag(15, "other device", 5)}}}));
  EXPECT_EQ(ids_and_labels(), ojson({{1, "one'"}, {2, "mine"}, {3, "three'"}, {4, "new here"}, {5, "other device"}}));

  // The reply of a push: the pushed records take their server ids where they stand.
  BulkTransformer t = v.transformer();
  ojson sent = t.to_payload("2026-12-17T10:00:00Z");
  ASSERT_EQ(sent["tag_set"].size(), 2u);
  // Server id 14 matches no record yet, so this entry finds tag 4 through its local_id; 12 is
  // matched by server id. The reply again lists them in another order than the store.
  t.to_model(reply_with({{"tag_set", {tag(14, "new here", 4), tag(12, "mine")}}}), ReplyKind::PushReply);
  EXPECT_EQ(ids_and_labels(), ojson({{1, "one'"}, {2, "mine"}, {3, "three'"}, {4, "new here"}, {5, "other device"}}));
  EXPECT_EQ(v.one(Tag::type(), 4)["remote_instance"]["id"], 14);
  EXPECT_EQ(v.one(Tag::type(), 2)["remote_instance"]["state"], "synced");
}

TEST(BulkApply, UndecryptableEntryIsQuarantinedAndChangesNothing) {
  Vault v;
  v.put(Host::type(), {{"id", 1}, {"label", "keep me"}, {"address", "a"}, {"remote_instance", remote(9)}});
  // Another password and other salts: texts sealed with this cipher do not open with the vault's.
  RNCryptor foreign("other", std::string("xxxxxxxx"), std::string("yyyyyyyy"));
  // The entry matches stored host 1 by server id 9, and its address would open. The label alone is
  // enough to reject the whole entry, so host 1 must not take the new address either.
  ojson bad = {{"id", 9}, {"label", foreign.encrypt("evil")}, {"address", v.seal("b")}, {"group", nullptr},
               {"ssh_config", nullptr}, {"local_id", 1}};
  ojson good = {{"id", 10}, {"label", v.seal("fine")}, {"group", nullptr}, {"ssh_config", nullptr}, {"local_id", 2}};
  ojson bad_tag = {{"id", 4}, {"label", "not a blob"}};
  Applied a = v.pull(reply_with({{"host_set", {bad, good}}, {"tag_set", {bad_tag}}}));
  EXPECT_EQ(a.quarantined.size(), 2u);
  EXPECT_EQ(v.one(Host::type(), 1)["label"], "keep me");
  EXPECT_EQ(v.one(Host::type(), 2)["label"], "fine");
  EXPECT_TRUE(v.list(Tag::type()).empty());
  // Quarantining is a local matter: were the ids put in the delete sets, the next push would
  // delete the server's records.
  EXPECT_TRUE(v.st->deleter().get_delete_sets().json().empty());
  // A missing file reads as empty text, so the size check below fails in the ordinary way.
  auto lines = splitlines(read_file(v.dir.path() / "quarantine" / "bad_encrypted.jsonl").value_or(""));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], quarantine::line_for("tag_set", bad_tag));  // sets in supported order
  EXPECT_EQ(lines[1], quarantine::line_for("host_set", bad));
}

TEST(BulkApply, DependantOfAQuarantinedOrMissingRecord) {
  Vault v;
  RNCryptor foreign("other", std::string("xxxxxxxx"), std::string("yyyyyyyy"));
  ojson bad_group = {{"id", 5}, {"label", foreign.encrypt("g")}, {"ssh_config", nullptr}, {"parent_group", nullptr}};
  ojson host_in_bad = {{"id", 6}, {"label", v.seal("h")}, {"group", 5}, {"ssh_config", nullptr}, {"local_id", 60}};
  ojson rule = {{"id", 8}, {"label", v.seal("r")}, {"host", 6}, {"local_id", 80}};
  // Rule 8 names host 6, which names group 5, which does not open. Since group 5 is in the reply,
  // this is not the unknown server id that fails an exchange: the quarantine spreads along the
  // relations instead, in the order the sets are applied.
  Applied a = v.pull(reply_with({{"group_set", {bad_group}}, {"host_set", {host_in_bad}}, {"pfrule_set", {rule}}}));
  // The host of the quarantined group is quarantined too, and so is the rule of that host.
  ASSERT_EQ(a.quarantined.size(), 3u);
  EXPECT_EQ(a.quarantined[1].second, host_in_bad);
  EXPECT_EQ(a.quarantined[2].second, rule);
  EXPECT_TRUE(v.one(Host::type(), 60).is_null());
}

TEST(BulkApply, PullNeverOverwritesUnpushedChanges) {
  Vault v;
  v.put(Host::type(), {{"id", 1}, {"label", "mine"}, {"remote_instance", remote(9, "updated")}});
  v.st->low_set("delete_sets", {{"host_set", {10}}});
  // One reply for both kinds: server id 9 meets a local change, and server id 10 meets a deletion
  // still to be pushed. On a pull both entries have to be passed over.
  ojson r = reply_with({{"host_set",
                         {{{"id", 9}, {"label", v.seal("theirs")}, {"group", nullptr}, {"ssh_config", nullptr}},
                          {{"id", 10}, {"label", v.seal("back")}, {"group", nullptr}, {"ssh_config", nullptr}}}}});
  v.pull(r);
  EXPECT_EQ(v.one(Host::type(), 1)["label"], "mine");
  EXPECT_EQ(v.one(Host::type(), 1)["remote_instance"]["state"], "updated");
  EXPECT_EQ(v.list(Host::type()).size(), 1u);
  // The reply of a push takes the server's version and marks it synced.
  v.transformer().to_model(r, ReplyKind::PushReply);
  // The same reply now replaces "mine", because the "updated" mark holds back a pull but not the
  // reply of a push. The match is by server id, so a transformer that has sent nothing is enough
  // here.
  EXPECT_EQ(v.one(Host::type(), 1)["label"], "theirs");
  EXPECT_EQ(v.one(Host::type(), 1)["remote_instance"]["state"], "synced");
}

TEST(BulkApply, PushEchoAttachesToTheSentRecordWithoutACopy) {
  Vault v;
  v.put(Host::type(), {{"id", 42}, {"label", "new"}, {"address", "a"}, {"remote_instance", nullptr}});
  // The same object has to build the payload and take the reply. It remembers that host 42 was
  // sent without a server id, which is what lets the echo attach to it instead of being stored as
  // a second host.
  BulkTransformer t = v.transformer();
  ojson sent = t.to_payload("t")["host_set"][0];
  // The echo returns the sealed texts and local_id 42 exactly as sent; just the server's id and
  // time are added.
  ojson echo = sent;
  echo["id"] = 5001;
  echo["updated_at"] = "2026-12-17T10:00:01Z";
  t.to_model(reply_with({{"host_set", {echo}}}), ReplyKind::PushReply);
  ojson hosts = v.list(Host::type());
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0]["id"], 42);
  EXPECT_EQ(hosts[0]["label"], "new");
  EXPECT_EQ(hosts[0]["remote_instance"], ojson({{"id", 5001}, {"state", "synced"}, {"updated_at", "2026-12-17T10:00:01Z"}}));
}

TEST(BulkApply, ForeignLocalIdTakenByAnUnrelatedRecordGetsAFreshOne) {
  struct Case {
    const char* name;
    ojson holder_remote;
    ReplyKind kind;
  } cases[] = {{"holder with another server id", remote(3), ReplyKind::Pull},
               {"holder never pushed, on a pull", nullptr, ReplyKind::Pull},
               {"holder with another server id, on a push reply", remote(3), ReplyKind::PushReply}};
  for (auto& c : cases) {
    Vault v;
    v.put(Tag::type(), {{"id", 7}, {"label", "local"}, {"remote_instance", c.holder_remote}});
    // The entry asks for local id 7, which another record holds. That record either has a
    // different server id or was not sent by this transformer, so it is not the same one: it stays
    // as it is, and the entry is stored after it under another id.
    v.transformer().to_model(reply_with({{"tag_set", {{{"id", 44}, {"label", v.seal("remote")}, {"local_id", 7}}}}}),
                             c.kind);
    ojson tags = v.list(Tag::type());
    ASSERT_EQ(tags.size(), 2u) << c.name;
    EXPECT_EQ(v.one(Tag::type(), 7)["label"], "local") << c.name;
    EXPECT_NE(tags[1]["id"], 7) << c.name;
    EXPECT_EQ(tags[1]["label"], "remote") << c.name;
  }
}

TEST(BulkApply, DuplicatesOfOneServerIdAreCleanedUp) {
  Vault v;
  v.put(Tag::type(), {{"id", 1}, {"label", "a"}, {"remote_instance", remote(9)}});
  v.put(Tag::type(), {{"id", 2}, {"label", "b"}, {"remote_instance", remote(9)}});
  LogTap tap;
  // Tags 1 and 2 both claim server id 9. The first in the list is kept and takes the new label,
  // and the second is removed.
  v.pull(reply_with({{"tag_set", {{{"id", 9}, {"label", v.seal("c")}}}}}));
  ojson tags = v.list(Tag::type());
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(tags[0]["id"], 1);
  EXPECT_EQ(tags[0]["label"], "c");
  EXPECT_NE(tap.text().find("TooManyEntriesException para Tag remote_id=9 — limpando duplicatas"), std::string::npos);
  // Recording the removed copy as a deletion would make the next push delete server id 9, which
  // the kept tag still stands for.
  EXPECT_TRUE(v.st->deleter().get_delete_sets().json().empty());  // a plain removal
}

TEST(BulkApply, WithoutKeySyncIdentityRelationsAreLeftOrCleared) {
  Vault v;
  v.keys(false);
  v.put(Identity::type(), {{"id", 2}, {"username", "u"}, {"remote_instance", remote(20)}});
  v.put(SshConfig::type(), {{"id", 3}, {"identity", 2}, {"remote_instance", remote(30)}});
  v.put(SshConfig::type(), {{"id", 4}, {"identity", 2}, {"remote_instance", remote(40)}});
  // The username is not sealed and identity 999 exists nowhere, so reading either would show as a
  // quarantined entry or a failed exchange. With key sync off, a relation to an identity leaves
  // the local one in place, while an explicit null clears it.
  v.pull(reply_with({{"identity_set", {{{"id", 20}, {"username", "bad"}}}},
                     {"sshconfig_set", {{{"id", 30}, {"identity", 999}, {"startup_snippet", nullptr}},
                                        {{"id", 40}, {"identity", nullptr}, {"startup_snippet", nullptr}}}}}));
  EXPECT_EQ(v.one(SshConfig::type(), 3)["identity"], 2);
  EXPECT_TRUE(v.one(SshConfig::type(), 4)["identity"].is_null());
  EXPECT_EQ(v.one(Identity::type(), 2)["username"], "u");  // not read
}

TEST(BulkApply, DeletionsCascadeAndAreConfirmed) {
  Vault v;
  v.put(Tag::type(), {{"id", 1}, {"label", "t"}, {"remote_instance", remote(100)}});
  v.put(SshConfig::type(), {{"id", 2}, {"proxy_jump", ""}, {"remote_instance", remote(200)}});
  v.put(Host::type(), {{"id", 3}, {"label", "jump"}, {"ssh_config", 2}, {"remote_instance", remote(300)}});
  // proxy_jump names a host as text, by server id here and by local id as "local:3" in the next
  // settings. Deleting host 3 has to find both forms.
  v.put(SshConfig::type(), {{"id", 4}, {"proxy_jump", "300"}, {"remote_instance", remote(201)}});
  v.put(SshConfig::type(), {{"id", 5}, {"proxy_jump", "local:3"}, {"remote_instance", nullptr}});
  v.put(Host::type(), {{"id", 6}, {"label", "behind"}, {"ssh_config", 4}, {"remote_instance", remote(301)}});
  v.put(TagHost::type(), {{"id", 7}, {"host", 3}, {"tag", 1}, {"remote_instance", remote(700)}});
  v.put(TagHost::type(), {{"id", 8}, {"host", 6}, {"tag", 1}, {"remote_instance", remote(701)}});
  v.put(PFRule::type(), {{"id", 9}, {"host", 3}, {"local_port", 8080}, {"remote_instance", remote(900)}});
  v.st->low_set("delete_sets", {{"snippet_set", {66}}});

  // The server lists the jump host (as an object) and the tag, and confirms our snippet deletion.
  Applied a = v.pull(reply_with({{"deleted_sets", {{"host_set", {{{"id", 300}}}}, {"tag_set", {100}},
                                                   {"snippet_set", {66}}}}}));
  EXPECT_TRUE(v.one(Host::type(), 3).is_null());
  EXPECT_TRUE(v.one(Tag::type(), 1).is_null());
  EXPECT_TRUE(v.list(TagHost::type()).empty());
  EXPECT_TRUE(v.list(PFRule::type()).empty());
  EXPECT_TRUE(v.one(SshConfig::type(), 2).is_null());  // the host's own settings
  EXPECT_EQ(v.one(SshConfig::type(), 4)["proxy_jump"], "");
  // Clearing the jump is a local change the server has not seen, so the settings are marked for
  // the next push.
  EXPECT_EQ(v.one(SshConfig::type(), 4)["remote_instance"]["state"], "updated");
  EXPECT_EQ(v.one(SshConfig::type(), 5)["proxy_jump"], "");
  // Host 3, its settings 2, its rule 9, tag 1 and links 7 and 8 make six. Snippet 66 was already
  // gone locally and is not counted.
  EXPECT_EQ(a.deleted, 6u);
  // What the server listed is confirmed; the cascade's own deletions wait for the next push.
  ojson ds = v.st->deleter().get_delete_sets().json();
  EXPECT_EQ(ds["host_set"], ojson::array());
  EXPECT_EQ(ds["tag_set"], ojson::array());
  EXPECT_EQ(ds["snippet_set"], ojson::array());
  // Link 701 belongs to host 6, which stays, but it goes with tag 1. The server did not list the
  // links, so their ids are kept to be sent.
  EXPECT_EQ(ds["taghost_set"], ojson({700, 701}));
  EXPECT_EQ(ds["pfrule_set"], ojson({900}));
  EXPECT_EQ(ds["sshconfig_set"], ojson({200}));
  // Nothing dangles: the next push builds.
  EXPECT_NO_THROW(v.transformer().to_payload("t"));
}

// Unlike a deleted host, which takes its rules and links along, a deleted group, identity or
// snippet leaves the records that point to it in place. They lose the relation, and a changed
// record is marked for the next push.
TEST(BulkApply, ReferencesToDeletedRecordsAreCleared) {
  Vault v;
  v.put(SshKey::type(), {{"id", 1}, {"label", "k"}, {"remote_instance", remote(10)}});
  v.put(Identity::type(), {{"id", 2}, {"username", "u"}, {"ssh_key", 1}, {"remote_instance", remote(20)}});
  v.put(Snippet::type(), {{"id", 3}, {"label", "s"}, {"remote_instance", remote(30)}});
  v.put(SshConfig::type(), {{"id", 4}, {"identity", 2}, {"startup_snippet", 3}, {"remote_instance", remote(40)}});
  v.put(Group::type(), {{"id", 5}, {"label", "g"}, {"ssh_config", nullptr}, {"parent_group", nullptr}, {"remote_instance", remote(50)}});
  v.put(Group::type(), {{"id", 6}, {"label", "sub"}, {"parent_group", 5}, {"remote_instance", remote(60)}});
  v.put(Host::type(), {{"id", 7}, {"label", "h"}, {"group", 5}, {"ssh_config", 4}, {"remote_instance", remote(70)}});
  v.pull(reply_with({{"deleted_sets", {{"sshkeycrypt_set", {10}}, {"identity_set", {20}}, {"snippet_set", {30}},
                                       {"group_set", {50}}}}}));
  EXPECT_TRUE(v.one(SshConfig::type(), 4)["identity"].is_null());
  EXPECT_TRUE(v.one(SshConfig::type(), 4)["startup_snippet"].is_null());
  EXPECT_TRUE(v.one(Group::type(), 6)["parent_group"].is_null());
  EXPECT_TRUE(v.one(Host::type(), 7)["group"].is_null());
  // Losing the group must not disturb the host's other relations.
  EXPECT_EQ(v.one(Host::type(), 7)["ssh_config"], 4);
  EXPECT_EQ(v.one(Host::type(), 7)["remote_instance"]["state"], "updated");
  EXPECT_NO_THROW(v.transformer().to_payload("t"));
}

// The cases also mark the limits of what a relation may look like: "group_set/3" is the form a
// request uses for unsent records and is refused in a reply, and parent_group has to be an object
// where a host's group may be a bare integer.
TEST(BulkApply, MalformedRepliesFailTheExchange) {
  struct Case {
    const char* name;
    ojson reply;
  } cases[] = {
      {"no now", {{"tag_set", ojson::array()}}},
      {"entry without id", reply_with({{"tag_set", {{{"label", "x"}}}}})},
      {"relation member missing", reply_with({{"host_set", {{{"id", 1}, {"ssh_config", nullptr}}}}})},
      {"relation as text", reply_with({{"host_set", {{{"id", 1}, {"group", "group_set/3"}, {"ssh_config", nullptr}}}}})},
      {"relation as boolean", reply_with({{"host_set", {{{"id", 1}, {"group", true}, {"ssh_config", nullptr}}}}})},
      {"deleted id as text", reply_with({{"deleted_sets", {{"host_set", {"5"}}}}})},
      {"group without parent_group", reply_with({{"group_set", {{{"id", 1}, {"ssh_config", nullptr}}}}})},
      {"group parent as integer", reply_with({{"group_set", {{{"id", 1}, {"ssh_config", nullptr}, {"parent_group", 4}}}}})},
      // Relations to server ids that neither the reply nor the store holds.
      {"host in a group nobody has", reply_with({{"host_set", {{{"id", 7}, {"label", "h"}, {"group", 404}, {"ssh_config", nullptr}}}}})},
      {"group under a parent nobody has",
       reply_with({{"group_set", {{{"id", 1}, {"ssh_config", nullptr}, {"parent_group", {{"id", 404}}}}}}})},
      {"rule of a host nobody has", reply_with({{"pfrule_set", {{{"id", 2}, {"host", {{"id", 404}}}}}}})},
      {"set that is not a list", reply_with({{"tag_set", {{"id", 1}}}})},
      {"reply that is not an object", ojson::array()},
  };
  for (auto& c : cases) {
    Vault v;
    EXPECT_THROW(v.pull(c.reply), SyncFailure) << c.name;
    // Applied before the failure or not, nothing reached the file: the step drops its view.
    EXPECT_FALSE(fs::exists(v.dir.path() / "storage")) << c.name;
  }
}

// ---- controllers ----

TEST(AccountSettings, StoredAsYesNoAndReadBack) {
  // The reply's values are judged by truth, as in Python: null, 0.0, "" and an empty list count as
  // no; 1, "x" and a filled object count as yes.
  struct Case {
    ojson reply;
    const char* sync_key;
    const char* forwarding;
  } cases[] = {
      {{{"synchronize_key", false}, {"agent_forwarding", 1}}, "no", "yes"},
      {{{"synchronize_key", "x"}, {"agent_forwarding", ojson::array()}}, "yes", "no"},
      {{{"synchronize_key", nullptr}, {"agent_forwarding", {{"a", 1}}}}, "no", "yes"},
      {{{"synchronize_key", 0.0}, {"agent_forwarding", ""}}, "no", "no"},
  };
  for (auto& c : cases) {
    qvtest::TempDir dir;
    Config cfg{AppCommand{dir.path()}};
    AccountManager m(cfg);
    EXPECT_TRUE(m.get_settings().synchronize_key);  // no Settings section: both true
    EXPECT_TRUE(m.get_settings().agent_forwarding);
    m.set_settings(c.reply);
    // A second Config reads the file again, which shows that set_settings wrote it and did not
    // just change the object in memory.
    Config again{AppCommand{dir.path()}};
    EXPECT_EQ(again.get("Settings", "synchronize_key"), c.sync_key) << c.reply;
    EXPECT_EQ(again.get("Settings", "agent_forwarding"), c.forwarding) << c.reply;
    AccountSettings s = AccountManager(again).get_settings();
    EXPECT_EQ(s.synchronize_key, std::string(c.sync_key) == "yes");
    EXPECT_EQ(s.json(), ojson({{"synchronize_key", s.synchronize_key}, {"agent_forwarding", s.agent_forwarding}}));
  }
  // A reply that lacks a name changes nothing.
  qvtest::TempDir dir;
  Config cfg{AppCommand{dir.path()}};
  AccountManager m(cfg);
  EXPECT_THROW(m.set_settings({{"synchronize_key", false}}), SyncFailure);
  // synchronize_key was in the reply and is still not stored, so both names have to be checked
  // before the first is written.
  EXPECT_FALSE(Config(AppCommand{dir.path()}).get_safe("Settings", "synchronize_key"));
}

TEST(CryptoController, SealsAndOpensOnlyFilledEncryptedFields) {
  auto cipher = std::make_shared<const RNCryptor>("pw", std::string("saltsalt"), std::string("hmachmac"));
  CryptoController c(cipher);
  // One field for each case: a filled text is sealed, an empty one and a null stay as they are,
  // and protocol is filled but not an encrypted field.
  Host h(ojson{{"label", "x"}, {"address", ""}, {"notes", nullptr}, {"protocol", "ssh"}});
  c.encrypt(h);
  EXPECT_EQ(cipher->decrypt(h.label().get<std::string>()), "x");
  EXPECT_EQ(h.address(), "");
  EXPECT_TRUE(h.notes().is_null());
  EXPECT_EQ(h.protocol(), "ssh");
  c.decrypt(h);
  EXPECT_EQ(h.label(), "x");
  Host bad(ojson{{"label", cipher->encrypt("ok")}, {"address", "garbage"}});
  EXPECT_THROW(c.decrypt(bad), CryptorException);
  // decrypt works in place and does not undo earlier fields when a later one fails, so after the
  // exception the model is partly open and should not be stored.
  EXPECT_EQ(bad.label(), "ok");  // opened before the failing field
}

}  // namespace
}  // namespace qv::cloud
