// Many vault writes in flight at once from several connections while the store is being read:
// every acknowledged change is in the store file afterwards, and no read fails.
#include "vault/vault_fixture.hpp"

using namespace vaulttest;

TEST_P(VaultTest, ParallelWritesAreAllKept) {
  ojson grp = ok("vault.create_group", {{"label", "base"}});
  ojson host = ok("vault.create_host", {{"label", "base"}, {"address", "base"}});
  std::vector<Backend::Request> reqs;
  const int N = 24;
  for (int i = 0; i < N; ++i) {
    std::string n = std::to_string(i);
    reqs.push_back({"vault.create_host", {{"label", "h" + n}, {"address", "10.1.0." + n}, {"group_id", grp["id"]}}});
    reqs.push_back({"vault.create_tag", {{"label", "t" + n}}});
    reqs.push_back({"vault.create_identity", {{"username", "u" + n}}});
    reqs.push_back({"vault.update_host", {{"id", host["id"]}, {"notes", "n" + n}}});
    reqs.push_back({"vault.list", {{"set_name", "host_set"}}});
  }
  std::vector<ojson> replies = be->call_parallel(reqs, 6);
  std::set<std::string> hosts, tags, idents;
  for (size_t i = 0; i < replies.size(); ++i) {
    ASSERT_TRUE(replies[i].contains("result")) << reqs[i].first << " -> " << replies[i].dump();
    const ojson& r = replies[i]["result"];
    if (reqs[i].first == "vault.create_host") hosts.insert(r["id"].dump());
    if (reqs[i].first == "vault.create_tag") tags.insert(r["id"].dump());
    if (reqs[i].first == "vault.create_identity") idents.insert(r["id"].dump());
    if (reqs[i].first == "vault.list") {
      EXPECT_GE(r.size(), 1u);
    }
  }
  ASSERT_EQ(hosts.size(), size_t(N));
  ojson doc = be->store_json();
  auto ids_of = [&](const char* set) {
    std::set<std::string> ids;
    for (const ojson& r : doc[set]) ids.insert(r["id"].dump());
    return ids;
  };
  std::set<std::string> stored_hosts = ids_of("host_set"), stored_tags = ids_of("tag_set"), stored_idents = ids_of("identity_set");
  for (const auto& id : hosts) EXPECT_TRUE(stored_hosts.count(id)) << "host " << id << " was acknowledged and lost";
  for (const auto& id : tags) EXPECT_TRUE(stored_tags.count(id)) << "tag " << id << " lost";
  for (const auto& id : idents) EXPECT_TRUE(stored_idents.count(id)) << "identity " << id << " lost";
  EXPECT_EQ(doc["host_set"].size(), size_t(N + 1));
  EXPECT_EQ(doc["sshconfig_set"].size(), size_t(N + 1));
  EXPECT_EQ(ok("vault.list", {{"set_name", "host_set"}}).size(), size_t(N + 1));
}

TEST_P(VaultTest, ParallelTagsWithOneLabelKeepOne) {
  // The label check and the write are one step: of many creates of one label in flight at once,
  // exactly one is taken.
  std::vector<Backend::Request> reqs;
  const int N = 16;
  for (int i = 0; i < N; ++i) reqs.push_back({"vault.create_tag", {{"label", i % 2 ? "dup" : " DUP "}}});
  std::vector<ojson> replies = be->call_parallel(reqs, 8);
  int taken = 0;
  for (const ojson& r : replies) {
    if (r.contains("result")) {
      ++taken;
    } else {
      EXPECT_EQ(r["error"].dump(), R"({"code":-32044,"message":"tag_exists"})");
    }
  }
  EXPECT_EQ(taken, 1);
  EXPECT_EQ(records("tag_set").size(), 1u);
}

TEST_P(VaultTest, ParallelPasswordSavesGiveAHostOneIdentity) {
  // A host without an identity gets one on the first save; saves in flight at once must not each
  // create their own.
  ojson host = ok("vault.create_host", {{"label", "pw"}, {"address", "10.9.0.1"}});
  std::vector<Backend::Request> reqs;
  const int N = 12;
  for (int i = 0; i < N; ++i)
    reqs.push_back({"vault.save_host_password", {{"host_id", host["id"]}, {"password", "p" + std::to_string(i)}, {"username", "u"}}});
  for (const ojson& r : be->call_parallel(reqs, 6)) EXPECT_EQ(r["result"]["saved"], true) << r.dump();
  EXPECT_EQ(records("identity_set").size(), 1u);
}
