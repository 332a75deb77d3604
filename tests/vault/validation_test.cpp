// Validation of every record kind: each refused input names its member in data.field and leaves the
// store file exactly as it was.
#include "vault/vault_fixture.hpp"
#include "vault/writer.hpp"

using namespace vaulttest;

namespace {

// One request that must be refused. An empty reason isn't ignored: it means the reply must carry
// no reason member at all.
struct Case {
  std::string method;
  ojson params;
  std::string field;
  std::string reason = "";
};

}  // namespace

// The records made first give the update cases existing ids to work on, so a refusal comes from
// the member under test and not from an unknown id. The table is then run in one loop, and the
// store is compared once after it.
TEST_P(VaultTest, ValidationTablePerRecordKind) {
  ojson host = ok("vault.create_host", {{"label", "web"}, {"address", "10.0.0.1"}});
  ojson hid = host["id"];
  ojson ident = ok("vault.create_identity", {{"username", "root"}});
  ojson g1 = ok("vault.create_group", {{"label", "g1"}})["id"];
  ojson g2 = ok("vault.create_group", {{"label", "g2"}, {"parent_group_id", g1}})["id"];
  ojson tag = ok("vault.create_tag", {{"label", "t"}})["id"];
  ojson snip = ok("vault.create_snippet", {{"label", "s"}})["id"];
  ojson rule = ok("vault.create_pfrule", {{"host_id", hid}, {"pf_type", "L"}, {"label", "r"}, {"hostname", "db"},
                                          {"local_port", 8080}, {"remote_port", 80}})["id"];
  // One character over the longest accepted address: AcceptedEdgeValues stores 255.
  std::string long_addr(256, 'a');
  std::string wl = wg_text();
  wl.replace(wl.find("10.1.2.3"), 8, "127.0.0.1");
  ojson pf = {{"host_id", hid}, {"pf_type", "L"}, {"label", "r"}, {"hostname", "db"}, {"local_port", 1}, {"remote_port", 2}};
  ojson blank_key_label = {{"username", "u"}, {"new_key", {{"type", "ed25519"}, {"label", " "}}}};
  // Works on a copy of pf, so each case differs from the complete rule in one member and cases
  // can't affect each other.
  auto pf_with = [&](const char* k, ojson v) {
    ojson p = pf;
    p[k] = v;
    return p;
  };

  std::vector<Case> cases;
  auto add = [&](std::string m, ojson p, std::string f, std::string r = "") { cases.push_back({m, p, f, r}); };
  // hosts
  add("vault.create_host", {{"address", "a"}}, "label");
  add("vault.create_host", {{"label", " "}, {"address", "a"}}, "label");
  add("vault.create_host", {{"label", "x"}}, "address");
  add("vault.create_host", {{"label", "x"}, {"address", "a b"}}, "address");
  add("vault.create_host", {{"label", "x"}, {"address", long_addr}}, "address");
  add("vault.create_host", {{"label", "x"}, {"address", "a"}, {"port", 0}}, "port");
  add("vault.create_host", {{"label", "x"}, {"address", "a"}, {"port", 65536}}, "port");
  add("vault.create_host", {{"label", "x"}, {"address", "a"}, {"port", "abc"}}, "port");
  add("vault.create_host", {{"label", "x"}, {"address", "a"}, {"notes", std::string(2001, 'n')}}, "notes");
  add("vault.create_host", {{"label", "x"}, {"address", "a"}, {"wg_config", wl}}, "wg_config");
  add("vault.create_host", {{"label", "x"}, {"address", "a"}, {"wg_config", "[Interface]\nPrivateKey = k\n"}}, "wg_config");
  // Giving both an existing identity and an inline one is refused, and the error names the inline
  // member.
  add("vault.create_host", {{"label", "x"}, {"address", "a"}, {"identity_id", ident["id"]}, {"identity", {{"username", "u"}}}}, "identity");
  add("vault.create_host", {{"label", "x"}, {"address", "a"}, {"identity", {{"username", " "}}}}, "username");
  add("vault.create_host", {{"label", "x"}, {"address", "a"}, {"identity", blank_key_label}}, "key.label");
  add("vault.update_host", {{"id", hid}, {"label", ""}}, "label");
  add("vault.update_host", {{"id", hid}, {"address", "x y"}}, "address");
  add("vault.update_host", {{"id", hid}, {"port", "70000"}}, "port");
  add("vault.update_host", {{"id", hid}, {"jump_host_id", hid}}, "jump_host_id", "self_reference");
  // The same self reference with the id sent as text: for a numeric id of 7, dump() gives "7". The
  // comparison has to hold across both forms.
  add("vault.update_host", {{"id", hid}, {"jump_host_id", hid.dump()}}, "jump_host_id", "self_reference");
  // identities
  add("vault.create_identity", ojson::object(), "username");
  add("vault.create_identity", {{"username", "u"}, {"new_key", {{"type", "rsa"}}}}, "key.label");
  add("vault.update_identity", {{"id", ident["id"]}, {"username", "  "}}, "username");
  // groups
  add("vault.create_group", {{"label", ""}}, "label");
  add("vault.update_group", {{"id", g1}, {"label", nullptr}}, "label");
  add("vault.update_group", {{"id", g1}, {"parent_group_id", g1}}, "parent_group", "cycle");
  // g2 was created under g1, so this move would close the loop g1 -> g2 -> g1. The request member
  // is parent_group_id, but the error names parent_group.
  add("vault.update_group", {{"id", g1}, {"parent_group_id", g2}}, "parent_group", "cycle");
  // tags
  add("vault.create_tag", {{"label", " "}}, "label");
  // Leaving the label out is refused here, just as a blank one is on creation.
  add("vault.update_tag", {{"id", tag}}, "label");
  // snippets
  add("vault.create_snippet", {{"script", "ls"}}, "label");
  add("vault.update_snippet", {{"id", snip}, {"label", ""}}, "label");
  // forwarding rules
  add("vault.create_pfrule", pf_with("pf_type", "l"), "pf_type");
  add("vault.create_pfrule", pf_with("label", ""), "label");
  add("vault.create_pfrule", pf_with("bound_address", "0.0.0.0"), "bound_address");
  add("vault.create_pfrule", pf_with("hostname", " "), "hostname");
  add("vault.create_pfrule", pf_with("local_port", ""), "local_port");
  add("vault.create_pfrule", pf_with("remote_port", 70000), "remote_port");
  // The request sends no pf_type. The rule was stored with type L, and a bind that is not loopback
  // is refused for it just as on creation.
  add("vault.update_pfrule", {{"id", rule}, {"bound_address", "192.168.1.1"}}, "bound_address");
  add("vault.update_pfrule", {{"id", rule}, {"pf_type", "X"}}, "pf_type");
  // keys
  add("keys.import", {{"label", ""}, {"private_key", "x"}}, "label");
  add("keys.import", {{"label", "k"}, {"private_key", "  \n"}}, "private_key");
  add("keys.generate", {{"label", " "}, {"type", "ed25519"}}, "label");
  // Taken after the set-up writes, so a difference at the end can only come from the cases.
  std::string before = be->store_bytes();
  int64_t syncs = be->syncs_scheduled();
  for (const Case& c : cases) {
    // If a request is wrongly accepted, err() records a failure and returns an empty object. The
    // defaults below then fail the checks instead of throwing, and the loop goes on to the next
    // case.
    ojson e = err(c.method, c.params);
    EXPECT_EQ(e.value("code", 0), -32041) << c.method << " " << c.params.dump() << " -> " << e.dump();
    EXPECT_EQ(e.value("message", ""), "validation_error");
    ojson data = e.value("data", ojson::object());
    EXPECT_EQ(data.value("field", ""), c.field) << c.method << " " << c.params.dump();
    if (!c.reason.empty()) EXPECT_EQ(data.value("reason", ""), c.reason) << c.method;
    else EXPECT_FALSE(data.contains("reason")) << c.method << " " << e.dump();
  }
  EXPECT_EQ(be->store_bytes(), before) << "a refused change wrote the store";
  expect_syncs(syncs, 0);  // a refused change schedules no sync
}

TEST_P(VaultTest, AcceptedEdgeValues) {
  std::string a255(255, 'a');
  // Limits apply after trimming: the address is sent with 257 characters and stored with 255, and
  // the notes shrink from 2004 to 2000. An empty port counts as not given.
  ojson h = ok("vault.create_host", {{"label", " web "}, {"address", " " + a255 + " "}, {"port", ""},
                                     {"protocol", "TELNET "}, {"notes", "  " + std::string(2000, 'n') + "  "}});
  EXPECT_EQ(h["label"], "web");
  EXPECT_EQ(h["address"], a255);
  EXPECT_EQ(h["port"], 22);
  EXPECT_EQ(h["protocol"], "telnet");
  EXPECT_EQ(h["notes"].get<std::string>().size(), 2000u);
  // A tab inside the address is accepted although a space is refused, and an unsupported protocol
  // falls back to ssh instead of failing.
  h = ok("vault.create_host", {{"label", "x"}, {"address", "a\tb"}, {"port", nullptr}, {"protocol", "rdp"}});
  EXPECT_EQ(h["port"], 22);
  EXPECT_EQ(h["protocol"], "ssh");
  h = ok("vault.create_host", {{"label", "x"}, {"address", "a"}, {"port", " 2222 "}});
  EXPECT_EQ(h["port"], 2222);
  // A remote rule accepts any bind and an empty hostname.
  ojson r = ok("vault.create_pfrule", {{"host_id", h["id"]}, {"pf_type", "R"}, {"label", "r"}, {"bound_address", "0.0.0.0"},
                                       {"hostname", ""}, {"local_port", "22"}, {"remote_port", 2022.7}});
  EXPECT_EQ(r["bound_address"], "0.0.0.0");
  EXPECT_EQ(r["local_port"], 22);
  EXPECT_EQ(r["remote_port"], 2022);
}

// A value of the wrong JSON kind gives the general error -32603, not the validation error -32041
// that names a field.
TEST_P(VaultTest, WrongKindsFailWithoutWriting) {
  ojson h = ok("vault.create_host", {{"label", "web"}, {"address", "a"}});
  std::string before = be->store_bytes();
  for (auto& [m, p] : std::vector<std::pair<std::string, ojson>>{
           {"vault.create_host", {{"label", 5}, {"address", "a"}}},
           {"vault.set_host_tags", {{"host_id", h["id"]}, {"tag_ids", "1,2"}}},
           {"vault.create_identity", {{"username", "u"}, {"password", 12}}}}) {
    ojson e = err(m, p);
    EXPECT_EQ(e.value("code", 0), -32603) << m << " " << e.dump();
  }
  EXPECT_EQ(be->store_bytes(), before);
}

// The writers keep every chain of group parents within MAX_GROUP_CHAIN, on creation and on a move
// (the moved group's own subgroups counted); a longer chain already stored, as a pull or a damaged
// file may leave it, is cut when read and never fails a list.
TEST_P(VaultTest, GroupChainsStayWithinTheBoundAndLongerOnesNeverFailAList) {
  const size_t max = qv::vault_writer::MAX_GROUP_CHAIN;
  std::vector<ojson> chain;
  ojson parent = nullptr;
  for (size_t i = 1; i <= max; ++i) {
    // The first parent is null, which makes a root. chain[i - 1] therefore sits at depth i, and
    // chain.back() at depth max.
    chain.push_back(ok("vault.create_group", {{"label", "c" + std::to_string(i)}, {"parent_group_id", parent}})["id"]);
    parent = chain.back();
  }
  ojson host = ok("vault.create_host", {{"label", "deep"}, {"address", "127.0.0.9"}, {"group_id", chain.back()}});
  ojson a = ok("vault.create_group", {{"label", "a"}})["id"];
  ok("vault.create_group", {{"label", "b"}, {"parent_group_id", a}});
  std::string before = be->store_bytes();
  // With max = 10, the new group would land at depth 11. Moving a under chain[8], at depth 9,
  // would put a at 10 and its child b at 11.
  struct Refused {
    const char* method;
    ojson params;
  } refused[] = {
      {"vault.create_group", {{"label", "one too many"}, {"parent_group_id", chain.back()}}},
      {"vault.update_group", {{"id", a}, {"parent_group_id", chain[max - 2]}}},  // a and b below max - 1
  };
  for (const auto& r : refused) {
    ojson e = err(r.method, r.params);
    EXPECT_EQ(e.value("code", 0), -32041) << r.method << " " << e.dump();
    EXPECT_EQ(e["data"], ojson({{"field", "parent_group"}, {"reason", "depth"}})) << r.method << " " << e.dump();
  }
  EXPECT_EQ(be->store_bytes(), before) << "a refused change wrote the store";
  // One level higher just fits: with max = 10, chain[7] is at depth 8, a at 9 and b at 10.
  EXPECT_EQ(ok("vault.update_group", {{"id", a}, {"parent_group_id", chain[max - 3]}})["parent_group_id"], chain[max - 3]);

  // A chain of 40 groups stored as a pull may leave it, a host in its deepest group.
  be->edit_store([&](ojson& doc) {
    // Editing the store directly bypasses the writers' depth check. The 40 must stay above
    // MAX_GROUP_CHAIN, and ids 9001 to 9040 clear of those already given out. Stored records use
    // parent_group and group where requests use parent_group_id and group_id.
    for (int i = 1; i <= 40; ++i) {
      ojson g = {{"id", 9000 + i}, {"label", "p" + std::to_string(i)}, {"parent_group", i > 1 ? ojson(9000 + i - 1) : ojson(nullptr)}};
      doc["group_set"].push_back(g);
    }
    for (auto& h : doc["host_set"]) h["group"] = 9040;
  });
  ojson groups = ok("vault.list", {{"set_name", "group_set"}});
  // The chain, then a and b, then the 40 added groups; the refused requests added none. ASSERT
  // stops the test before back() could be called on an empty list.
  ASSERT_EQ(groups.size(), max + 2 + 40);
  EXPECT_EQ(groups.back()["id"], 9040);
  EXPECT_EQ(groups.back()["parent_group_id"], 9039);
  ojson hosts = ok("vault.list", {{"set_name", "host_set"}});
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0]["id"], host["id"]);
  // The host keeps its own group and that group's label even though the chain above it is over the
  // bound.
  EXPECT_EQ(hosts[0]["group_id"], 9040);
  EXPECT_EQ(hosts[0]["group"], "p40");
}
