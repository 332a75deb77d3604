// One store load and at most one write per vault and keys request, counted by the store's own
// statistics in the in-process backend (nothing else in this process touches the store meanwhile).
#include "vault/vault_fixture.hpp"

#include <set>

#include "core/storage_driver.hpp"

using namespace vaulttest;

namespace {

struct Counted {
  ojson reply;
  uint64_t loads, writes;
};

Counted counted(Backend& be, const std::string& method, const ojson& params) {
  qv::StoreStatistics before = qv::store_statistics();
  ojson reply = be.call(method, params);
  qv::StoreStatistics after = qv::store_statistics();
  return {reply, after.loads - before.loads, after.writes - before.writes};
}

ojson result(const Counted& c) {
  EXPECT_TRUE(c.reply.contains("result")) << c.reply.dump();
  return c.reply.value("result", ojson());
}

}  // namespace

TEST(StoreLoads, OneLoadAndOneWritePerRequest) {
  auto be = make_inproc_backend();
  // Records the cases refer to, made through the namespace itself.
  ojson group = result(counted(*be, "vault.create_group", {{"label", "g"}}));
  ojson tag = result(counted(*be, "vault.create_tag", {{"label", "t"}}));
  ojson snippet = result(counted(*be, "vault.create_snippet", {{"label", "s"}, {"script", "ls"}}));
  ojson jump = result(counted(*be, "vault.create_host", {{"label", "bastion"}, {"address", "10.0.0.1"}}));
  ojson key = result(counted(*be, "keys.generate", {{"label", "k"}, {"type", "ed25519"}}));
  ojson ident = result(counted(*be, "vault.create_identity", {{"username", "u"}, {"ssh_key_id", key["id"]}}));
  std::vector<ojson> spare;
  for (int i = 0; i < 3; ++i)
    spare.push_back(result(counted(*be, "vault.create_host", {{"label", "spare"}, {"address", "10.0.1.1"}}))["id"]);

  struct Case {
    const char* method;
    std::function<ojson()> params;
    uint64_t writes;
    bool fails = false;
  };
  ojson host;  // the full host, created by the first case
  const std::vector<Case> cases = {
      {"vault.create_host",
       [&] {
         return ojson{{"label", "web"},
                      {"address", "10.0.0.5"},
                      {"group_id", group["id"]},
                      {"startup_snippet_id", snippet["id"]},
                      {"jump_host_id", jump["id"]},
                      {"identity", {{"username", "root"}, {"new_key", {{"label", "nk"}, {"type", "ed25519"}}}}},
                      {"tag_ids", {tag["id"]}}};
       },
       1},
      {"vault.update_host", [&] { return ojson{{"id", host["id"]}, {"identity_id", ident["id"]}, {"notes", "n"}}; }, 1},
      {"vault.set_host_tags", [&] { return ojson{{"host_id", host["id"]}, {"tag_ids", ojson::array()}}; }, 1},
      {"vault.update_identity", [&] { return ojson{{"id", ident["id"]}, {"label", "renamed"}}; }, 1},
      {"vault.update_group", [&] { return ojson{{"id", group["id"]}, {"label", "g2"}}; }, 1},
      {"vault.update_tag", [&] { return ojson{{"id", tag["id"]}, {"label", "t2"}}; }, 1},
      {"vault.create_pfrule",
       [&] {
         return ojson{{"host_id", host["id"]}, {"pf_type", "L"}, {"label", "r"}, {"bound_address", "127.0.0.1"},
                      {"local_port", 8080}, {"hostname", "db"}, {"remote_port", 5432}};
       },
       1},
      {"vault.save_host_password",
       [&] { return ojson{{"host_id", jump["id"]}, {"username", "ops"}, {"password", "pw"}}; }, 1},
      {"vault.bulk_set_group", [&] { return ojson{{"host_ids", spare}, {"group_id", group["id"]}}; }, 1},
      {"vault.bulk_delete_hosts", [&] { return ojson{{"host_ids", spare}}; }, 1},
      {"vault.dedup_identities", [&] { return ojson{{"dry_run", true}}; }, 0},
      {"vault.list", [&] { return ojson{{"set_name", "host_set"}}; }, 0},
      {"vault.create_host", [&] { return ojson{{"label", "x"}, {"address", "a b"}}; }, 0, true},
      {"vault.create_tag", [&] { return ojson{{"label", " T2 "}}; }, 0, true},
      {"vault.delete_host", [&] { return ojson{{"id", host["id"]}}; }, 1},
      {"vault.delete_identity", [&] { return ojson{{"id", ident["id"]}}; }, 1},
      {"keys.delete", [&] { return ojson{{"id", key["id"]}}; }, 1},
  };
  for (const Case& c : cases) {
    Counted got = counted(*be, c.method, c.params());
    EXPECT_EQ(got.reply.contains("error"), c.fails) << c.method << " " << got.reply.dump();
    EXPECT_EQ(got.loads, 1u) << c.method << ": store loads";
    EXPECT_EQ(got.writes, c.writes) << c.method << ": store writes";
    if (host.is_null()) host = got.reply.value("result", ojson());
  }
  // The replies came from the unit's own document: the host as created, with its relations.
  EXPECT_EQ(host["group_id"], group["id"]);
  EXPECT_EQ(host["startup_snippet_id"], snippet["id"]);
  EXPECT_EQ(host["jump_host_id"], jump["id"]);
  EXPECT_EQ(host["jump_host_label"], "bastion");
  EXPECT_EQ(host["username"], "root");
  EXPECT_EQ(host["tag_ids"], ojson::array({tag["id"]}));
}

// The backend keeps the document of its last load or write; a store file that another process
// changed between two requests (replaced under a new name, or rewritten in place at the same size)
// is what the next request reads.
TEST(StoreLoads, AnotherProcessesWriteIsSeenByTheNextRequest) {
  struct Case {
    const char* how;
    bool in_place;
  } cases[] = {{"replaced", false}, {"rewritten in place", true}};
  for (const Case& c : cases) {
    auto be = make_binary_backend();
    ojson a = result(counted(*be, "vault.create_host", {{"label", "alpha"}, {"address", "10.0.0.1"}}));
    ASSERT_TRUE(a.contains("id")) << c.how;
    ojson doc = be->store_json();
    for (ojson& h : doc["host_set"])
      if (h["id"] == a["id"]) h["label"] = "alpHa";  // same length: the file keeps its size when sealed
    if (c.in_place) {
      std::string before = be->store_bytes();
      be->rewrite_store_in_place(doc);
      ASSERT_EQ(be->store_bytes().size(), before.size()) << c.how;
      ASSERT_NE(be->store_bytes(), before) << c.how;
    } else {
      doc["host_set"].push_back({{"id", 4242}, {"label", "outside"}, {"address", "10.0.0.2"}});
      be->edit_store([&](ojson& d) { d = doc; });
    }
    ojson list = result(counted(*be, "vault.list", {{"set_name", "host_set"}}));
    std::set<std::string> labels;
    for (const ojson& h : list) labels.insert(h.value("label", ""));
    EXPECT_TRUE(labels.count("alpHa")) << c.how << ": " << list.dump();
    EXPECT_FALSE(labels.count("alpha")) << c.how;
    EXPECT_EQ(labels.count("outside"), c.in_place ? 0u : 1u) << c.how;
    // A write after the outside change keeps it.
    result(counted(*be, "vault.create_host", {{"label", "beta"}, {"address", "10.0.0.3"}}));
    ojson after = be->store_json();
    std::set<std::string> stored;
    for (const ojson& h : after["host_set"]) stored.insert(h.value("label", ""));
    EXPECT_TRUE(stored.count("alpHa") && stored.count("beta")) << c.how << ": " << after.dump();
  }
}
