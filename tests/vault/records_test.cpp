// Create, patch and delete of every record kind; cascades, in-use refusals, jump references, secrets
// revealed only on demand, and one background sync per answered change.
#include "vault/vault_fixture.hpp"

using namespace vaulttest;

namespace {
// Scans the list and returns a copy of the first match. A miss gives JSON null, so a caller can
// test is_null() for absence, and indexing the returned temporary still yields null. Each element
// must carry an "id", because indexing a const object by a key it lacks is not defined.
ojson find_by_id(const ojson& list, const ojson& id) {
  for (const ojson& r : list)
    if (r["id"] == id) return r;
  return nullptr;
}
}  // namespace

TEST_P(VaultTest, GateAndUnknownActions) {
  // The stored set of keys is refused by name like a set that does not exist, so vault.list is no
  // second way to read keys beside keys.list.
  EXPECT_EQ(err("vault.list", {{"set_name", "sshkeycrypt_set"}}).dump(),
            R"({"code":-32040,"message":"set_name desconhecido: sshkeycrypt_set"})");
  // A missing set_name is handled as an empty one, which is why the message ends right after the
  // colon and space.
  EXPECT_EQ(err("vault.list").value("message", ""), "set_name desconhecido: ");
  EXPECT_EQ(err("vault.nope").value("code", 0), -32601);
  // Through this backend the test can only log out, so it checks the closed gate and stops. The
  // mixed session states below need the session flags to be set directly.
  if (!inproc_) {
    ok("auth.logout");
    EXPECT_EQ(err("vault.list", {{"set_name", "host_set"}}).dump(), R"({"code":-32020,"message":"Não autenticado"})");
    EXPECT_EQ(err("keys.list").value("code", 0), -32020);
    return;
  }
  // The session states a backend reaches through its account (in-process: set directly).
  inproc_session(false, false, false);
  EXPECT_EQ(err("vault.list", {{"set_name", "host_set"}}).dump(), R"({"code":-32020,"message":"Não autenticado"})");
  EXPECT_EQ(err("keys.list").value("code", 0), -32020);
  EXPECT_EQ(err("keys.nope").value("code", 0), -32020) << "the keys gate runs before the action check";
  EXPECT_EQ(err("vault.nope").value("code", 0), -32601) << "an unknown vault action skips the gate";
  // The second flag is what opens keys.* and the third marks a pending password change. With false
  // and true here, the vault call reports the pending change while keys.list still answers -32020,
  // so the two gates look at different parts of the session.
  inproc_session(true, false, true);
  EXPECT_EQ(err("vault.list", {{"set_name", "tag_set"}}).dump(), R"({"code":-32021,"message":"must_change_password"})");
  EXPECT_EQ(err("keys.list").value("code", 0), -32020);
  inproc_session(true, true, true);
  EXPECT_EQ(err("vault.generate_password").value("code", 0), -32021);
  EXPECT_TRUE(ok("keys.list").is_array()) << "a pending password change does not close keys.*";
  inproc_session(true, true, false);
}

TEST_P(VaultTest, EveryChangeSchedulesOneSyncAndAnswersPending) {
  // The counter is a running total, so both later expectations count from this one baseline: 1
  // after the create, still 1 after the calls that change nothing, 2 after the delete.
  int64_t n0 = be->syncs_scheduled();
  ojson t = ok("vault.create_tag", {{"label", "prod"}});
  EXPECT_EQ(t["sync"].dump(), R"({"synced":false,"pending":true})");
  expect_syncs(n0, 1);
  ok("vault.list", {{"set_name", "tag_set"}});
  ok("vault.generate_password");
  // "PROD " matches the stored "prod" once trimmed and compared without case, so this is a refused
  // change rather than a second tag.
  err("vault.create_tag", {{"label", "PROD "}});
  expect_syncs(n0, 1);  // reads, generated passwords and refusals schedule nothing
  EXPECT_EQ(ok("vault.delete_tag", {{"id", t["id"]}}).dump(), R"({"ok":true,"sync":{"synced":false,"pending":true}})");
  expect_syncs(n0, 2);
}

TEST_P(VaultTest, HostTreeCreatePatchDelete) {
  ojson grp = ok("vault.create_group", {{"label", "prod"}});
  ojson snip = ok("vault.create_snippet", {{"label", "motd"}, {"script", "uptime"}});
  ojson t1 = ok("vault.create_tag", {{"label", "a"}}), t2 = ok("vault.create_tag", {{"label", "b"}});
  // One request builds the whole tree: host, settings, hidden identity, generated key and tag
  // links. The tag list repeats t2 on purpose.
  ojson h = ok("vault.create_host",
               {{"label", "web"}, {"address", "10.0.0.5"}, {"port", 2222}, {"group_id", grp["id"]},
                {"startup_snippet_id", snip["id"]}, {"tag_ids", {t2["id"], t1["id"], t2["id"]}}, {"wg_config", wg_text()},
                {"identity",
                 {{"username", "deploy"}, {"password", SECRET_PASSWORD}, {"new_key", {{"type", "ed25519"}, {"label", "k1"}}}}}});
  EXPECT_EQ(h["port"], 2222);
  EXPECT_EQ(h["username"], "deploy");
  EXPECT_EQ(h["group"], "prod");
  EXPECT_EQ(h["group_id"], grp["id"]);
  EXPECT_EQ(h["startup_snippet_id"], snip["id"]);
  // Duplicates are dropped and the order of first appearance is kept: t2, t1, t2 becomes t2, t1.
  EXPECT_EQ(h["tag_ids"], ojson::array({t2["id"], t1["id"]}));
  EXPECT_EQ(h["has_wg_config"], true);
  EXPECT_TRUE(h["jump_host_id"].is_null());
  // The inline identity is hidden, owns its generated key, and the settings use the key.
  ojson ident = record("identity_set", h["identity_id"]);
  EXPECT_EQ(ident["is_visible"], false);
  // record() reads the store, not a reply, so the password is visible here although listings must
  // not show it.
  EXPECT_EQ(ident["password"], SECRET_PASSWORD);
  ojson key = record("sshkeycrypt_set", ident["ssh_key"]);
  EXPECT_EQ(key["label"], "k1");
  // The host record holds only the id of its settings in ssh_config. The key switch and the tunnel
  // text live in that separate sshconfig_set record, so checking them takes two lookups.
  ojson cfg = record("sshconfig_set", record("host_set", h["id"])["ssh_config"]);
  EXPECT_EQ(cfg["use_ssh_key"], true);
  EXPECT_EQ(cfg["wg_config"], wg_text());
  EXPECT_FALSE(record("host_set", h["id"])["interaction_date"].is_null());
  // Hidden identities are still listed with is_visible false; leaving them out is up to whoever
  // shows the list.
  EXPECT_TRUE(find_by_id(ok("vault.list", {{"set_name", "identity_set"}}), h["identity_id"])["is_visible"] == false);

  // Patch: absent members keep their values, null clears, values replace.
  ojson u = ok("vault.update_host", {{"id", h["id"]}, {"notes", "n"}});
  // Only notes was sent, so the port, group and identity given at creation must come through
  // untouched.
  EXPECT_EQ(u["port"], 2222);
  EXPECT_EQ(u["group_id"], grp["id"]);
  EXPECT_EQ(u["identity_id"], h["identity_id"]);
  EXPECT_EQ(u["notes"], "n");
  // Each kind of member has its own cleared form: references become null, the tag list an empty
  // array, notes an empty string, and the tunnel text is cleared here by an empty string.
  u = ok("vault.update_host", {{"id", h["id"]}, {"group_id", nullptr}, {"startup_snippet_id", nullptr},
                               {"identity_id", nullptr}, {"wg_config", ""}, {"tag_ids", nullptr}, {"notes", nullptr}});
  EXPECT_TRUE(u["group_id"].is_null());
  EXPECT_TRUE(u["startup_snippet_id"].is_null());
  EXPECT_TRUE(u["identity_id"].is_null());
  EXPECT_EQ(u["has_wg_config"], false);
  EXPECT_EQ(u["tag_ids"], ojson::array());
  EXPECT_EQ(u["notes"], "");
  EXPECT_EQ(record("sshconfig_set", record("host_set", h["id"])["ssh_config"])["use_ssh_key"], true)
      << "use_ssh_key is never derived again from the identity";
  EXPECT_FALSE(record("identity_set", h["identity_id"]).is_null()) << "a removed identity stays stored";
  // A port sent as the text "2200" comes back as the number 2200. use_ssh_key changes here because
  // the request names it, not because the identity returns.
  u = ok("vault.update_host", {{"id", h["id"]}, {"port", "2200"}, {"use_ssh_key", false}, {"protocol", "telnet"},
                               {"identity_id", h["identity_id"]}});
  EXPECT_EQ(u["port"], 2200);
  EXPECT_EQ(u["protocol"], "telnet");
  EXPECT_EQ(u["identity_id"], h["identity_id"]);

  // Delete: tag links, rules and settings go; identity and key stay.
  ok("vault.set_host_tags", {{"host_id", h["id"]}, {"tag_ids", {t1["id"]}}});
  ok("vault.create_pfrule", {{"host_id", h["id"]}, {"pf_type", "L"}, {"label", "r"}, {"hostname", "db"},
                             {"local_port", 5432}, {"remote_port", 5432}});
  // The settings id has to be read before the delete, since the host record that holds it is gone
  // afterwards.
  ojson cfg_id = record("host_set", h["id"])["ssh_config"];
  ok("vault.delete_host", {{"id", h["id"]}});
  EXPECT_TRUE(record("host_set", h["id"]).is_null());
  EXPECT_TRUE(record("sshconfig_set", cfg_id).is_null());
  EXPECT_EQ(records("taghost_set").size(), 0u);
  EXPECT_EQ(records("pfrule_set").size(), 0u);
  EXPECT_FALSE(record("identity_set", h["identity_id"]).is_null());
  EXPECT_FALSE(record("sshkeycrypt_set", ident["ssh_key"]).is_null());
  // Deleting the same host again is an error, not a silent success.
  EXPECT_EQ(err("vault.delete_host", {{"id", h["id"]}}).dump(), R"({"code":-32042,"message":"not_found"})");
}

TEST_P(VaultTest, HostWithoutSettingsGetsThemOnlyForMeaningfulChanges) {
  ojson h = ok("vault.create_host", {{"label", "x"}, {"address", "a"}});
  // Take the settings away, as a host from elsewhere may have none.
  be->edit_store([&](ojson& doc) {
    // The reference and the settings record are removed together, so the host has no settings at
    // all rather than a link to a missing record.
    for (auto& r : doc["host_set"]) r["ssh_config"] = nullptr;
    doc["sshconfig_set"] = ojson::array();
  });
  // The label belongs to the host record itself, so changing it needs no settings. The null port
  // in the reply shows that the host still has none.
  EXPECT_TRUE(ok("vault.update_host", {{"id", h["id"]}, {"label", "y"}})["port"].is_null());
  // Clearing a reference that is not there counts as no change, so a null alone must not create an
  // empty settings record.
  EXPECT_TRUE(ok("vault.update_host", {{"id", h["id"]}, {"identity_id", nullptr}})["port"].is_null());
  EXPECT_EQ(records("sshconfig_set").size(), 0u);
  // A real value needs somewhere to be stored, so this patch creates the settings record, and
  // exactly one of them.
  EXPECT_EQ(ok("vault.update_host", {{"id", h["id"]}, {"port", 2222}})["port"], 2222);
  EXPECT_EQ(records("sshconfig_set").size(), 1u);
}

TEST_P(VaultTest, FailedCreateStoresNothingEvenAfterKeyGeneration) {
  // The whole store is compared byte for byte, which catches a leftover key, identity or settings
  // record without looking for each kind.
  std::string before = be->store_bytes();
  // The request asks for a new identity and key but carries notes of 2001 characters, which are
  // refused. Nothing made for the same request may outlive that refusal.
  ojson e = err("vault.create_host", {{"label", "x"}, {"address", "a"}, {"notes", std::string(2001, 'x')},
                                      {"identity", {{"username", "u"}, {"new_key", {{"type", "ed25519"}, {"label", "k"}}}}}});
  EXPECT_EQ(e["data"]["field"], "notes");
  // This failure is of another kind: every value is well formed, but group 12345 does not exist.
  // It must leave the store just as unchanged as the refused notes did.
  e = err("vault.create_host", {{"label", "x"}, {"address", "a"}, {"group_id", 12345},
                                {"identity", {{"username", "u"}, {"new_key", {{"type", "ed25519"}, {"label", "k"}}}}}});
  EXPECT_EQ(e["code"], -32042);
  EXPECT_EQ(be->store_bytes(), before);
}

TEST_P(VaultTest, IdentitiesKeysAndInUse) {
  ojson k = ok("keys.generate", {{"label", "main"}, {"type", "ed25519"}});
  // The username is trimmed to "ops", and as no label is sent the label takes that trimmed
  // username.
  ojson i = ok("vault.create_identity", {{"username", " ops "}, {"password", SECRET_PASSWORD}, {"ssh_key_id", k["id"]}});
  EXPECT_EQ(i["label"], "ops");
  EXPECT_EQ(i["username"], "ops");
  EXPECT_EQ(i["is_visible"], true);
  EXPECT_EQ(i["has_password"], true);
  EXPECT_EQ(i["ssh_key_id"], k["id"]);
  EXPECT_EQ(i["ssh_key_label"], "main");
  // The key cannot go while an identity points at it. The refusal lists the labels of those
  // identities, so the user can tell what to change first.
  ojson e = err("keys.delete", {{"id", k["id"]}});
  EXPECT_EQ(e.dump(), R"({"code":-32043,"message":"in_use","data":{"identities":["ops"]}})");
  EXPECT_EQ(err("keys.delete", {{"id", 999}}).value("code", 0), -32042);

  // Patch: label falls back to the username; ssh_key_id null with a new_key generates instead of clearing.
  ojson u = ok("vault.update_identity", {{"id", i["id"]}, {"label", " "}, {"username", "root"}});
  // The fallback uses the username from the same request: the blank label becomes "root", not the
  // earlier "ops".
  EXPECT_EQ(u["label"], "root");
  u = ok("vault.update_identity", {{"id", i["id"]}, {"ssh_key_id", nullptr}, {"new_key", {{"type", "ed25519"}, {"label", "k2"}}}});
  EXPECT_EQ(u["ssh_key_label"], "k2");
  // Without a new_key beside it, the same null does clear the link to the key.
  u = ok("vault.update_identity", {{"id", i["id"]}, {"ssh_key_id", nullptr}});
  EXPECT_TRUE(u["ssh_key_id"].is_null());
  // The number 0 is accepted as false for is_visible, and a null password removes the stored one.
  u = ok("vault.update_identity", {{"id", i["id"]}, {"password", nullptr}, {"is_visible", 0}});
  EXPECT_EQ(u["has_password"], false);
  EXPECT_EQ(u["is_visible"], false);
  // No identity points at this key any more, so the delete that was refused above now works. The
  // one key left is "k2": unlinking a key from its identity does not delete it.
  ok("keys.delete", {{"id", k["id"]}});
  EXPECT_EQ(records("sshkeycrypt_set").size(), 1u);
}

TEST_P(VaultTest, InUseNamesHostsAndGroupSettings) {
  ojson i = ok("vault.create_identity", {{"username", "u"}});
  ojson s = ok("vault.create_snippet", {{"label", "s"}});
  ojson h1 = ok("vault.create_host", {{"label", "web"}, {"address", "a"}, {"identity_id", i["id"]}, {"startup_snippet_id", s["id"]}});
  ojson h2 = ok("vault.create_host", {{"label", "db"}, {"address", "b"}, {"identity_id", i["id"]}});
  // The refusal names each host by label, "web" before "db" as they were created. The snippet
  // refusal names only "web", the one host that starts with it.
  EXPECT_EQ(err("vault.delete_identity", {{"id", i["id"]}})["data"].dump(), R"({"hosts":["web","db"]})");
  EXPECT_EQ(err("vault.delete_snippet", {{"id", s["id"]}})["data"].dump(), R"({"hosts":["web"]})");
  // Both hosts have to go before the snippet can be deleted, and before the group part below can
  // show an identity held by group settings alone.
  ok("vault.delete_host", {{"id", h1["id"]}});
  ok("vault.delete_host", {{"id", h2["id"]}});
  ok("vault.delete_snippet", {{"id", s["id"]}});

  // A group whose own settings use the identity: in use with no host named, until the group goes.
  ojson g = ok("vault.create_group", {{"label", "g"}});
  be->edit_store([&](ojson& doc) {
    // Settings are given to the group by writing the store directly. Id 77 is free because each
    // host's settings were removed with the host.
    doc["sshconfig_set"].push_back({{"remote_instance", nullptr}, {"identity", i["id"]}, {"id", 77}});
    for (auto& r : doc["group_set"]) r["ssh_config"] = 77;
  });
  EXPECT_EQ(err("vault.delete_identity", {{"id", i["id"]}})["data"].dump(), R"({"hosts":[]})");
  // Deleting the group removes settings 77 and with them the last use of the identity, so the next
  // delete is accepted.
  ok("vault.delete_group", {{"id", g["id"]}});
  EXPECT_TRUE(record("sshconfig_set", 77).is_null()) << "the group's own settings go with it";
  ok("vault.delete_identity", {{"id", i["id"]}});
  EXPECT_EQ(records("identity_set").size(), 0u);
}

TEST_P(VaultTest, GroupsParentsAndDeletion) {
  ojson a = ok("vault.create_group", {{"label", "a"}});
  ojson b = ok("vault.create_group", {{"label", "b"}, {"parent_group_id", a["id"]}});
  ojson c = ok("vault.create_group", {{"label", "c"}, {"parent_group_id", b["id"]}});
  EXPECT_EQ(err("vault.create_group", {{"label", "x"}, {"parent_group_id", 4242}}).value("code", 0), -32042);
  // The groups form the chain a, b, c from the top. Walking up from the proposed parent c passes b
  // and reaches a, the group being moved, so the move would close a loop.
  EXPECT_EQ(err("vault.update_group", {{"id", a["id"]}, {"parent_group_id", c["id"]}})["data"].dump(),
            R"({"field":"parent_group","reason":"cycle"})");
  EXPECT_EQ(err("vault.update_group", {{"id", a["id"]}, {"parent_group_id", 4242}}).value("code", 0), -32042);
  // A cycle that already exists (as a pull may bring one) is met on the walk, not followed forever.
  ojson d = ok("vault.create_group", {{"label", "d"}});
  ojson e = ok("vault.create_group", {{"label", "e"}, {"parent_group_id", d["id"]}});
  // This makes d and e each other's parent, which the requests themselves would refuse.
  be->edit_store([&](ojson& doc) {
    for (auto& r : doc["group_set"])
      if (r["id"] == d["id"]) r["parent_group"] = e["id"];
  });
  ojson f = ok("vault.create_group", {{"label", "f"}});
  // f is not part of the loop. The walk goes d, e and back to d without meeting f or a root, so a
  // check that looked only for f would never end; meeting a group twice must also count as a
  // cycle.
  EXPECT_EQ(err("vault.update_group", {{"id", f["id"]}, {"parent_group_id", d["id"]}})["data"]["reason"], "cycle");
  // The loop is opened again so that the later check of e's parent runs on an ordinary tree.
  be->edit_store([&](ojson& doc) {
    for (auto& r : doc["group_set"])
      if (r["id"] == d["id"]) r["parent_group"] = nullptr;
  });
  EXPECT_TRUE(ok("vault.update_group", {{"id", b["id"]}, {"parent_group_id", nullptr}})["parent_group_id"].is_null());
  // b goes back under a before it is deleted, so that c has a grandparent. The check below then
  // shows that c moves to the root and not up to a.
  ok("vault.update_group", {{"id", b["id"]}, {"parent_group_id", a["id"]}, {"label", "b2"}});

  ojson h = ok("vault.create_host", {{"label", "h"}, {"address", "x"}, {"group_id", b["id"]}});
  ok("vault.delete_group", {{"id", b["id"]}});
  EXPECT_TRUE(ok("vault.list", {{"set_name", "host_set"}})[0]["group_id"].is_null());
  ojson groups = ok("vault.list", {{"set_name", "group_set"}});
  EXPECT_TRUE(find_by_id(groups, c["id"])["parent_group_id"].is_null()) << "direct subgroups move to the root";
  EXPECT_EQ(find_by_id(groups, e["id"])["parent_group_id"], d["id"]) << "other groups keep their parents";
  EXPECT_TRUE(find_by_id(groups, b["id"]).is_null());
  EXPECT_EQ(ok("vault.list", {{"set_name", "host_set"}}).size(), 1u) << "hosts are never deleted with a group";
  EXPECT_EQ(record("host_set", h["id"])["label"], "h");
}

TEST_P(VaultTest, TagsAndLinks) {
  ojson prod = ok("vault.create_tag", {{"label", "prod"}});
  EXPECT_EQ(err("vault.create_tag", {{"label", " Prod "}}).dump(), R"({"code":-32044,"message":"tag_exists"})");
  // A tag does not clash with itself, so changing only the case of its label is allowed. The same
  // label on another tag is refused just below.
  EXPECT_EQ(ok("vault.update_tag", {{"id", prod["id"]}, {"label", "PROD"}})["label"], "PROD");
  ojson dev = ok("vault.create_tag", {{"label", "dev"}});
  EXPECT_EQ(err("vault.update_tag", {{"id", dev["id"]}, {"label", "prod"}}).value("message", ""), "tag_exists");
  ojson h = ok("vault.create_host", {{"label", "h"}, {"address", "x"}});
  EXPECT_EQ(ok("vault.set_host_tags", {{"host_id", h["id"]}, {"tag_ids", {prod["id"], prod["id"]}}})["tag_ids"],
            ojson::array({prod["id"]}));
  EXPECT_EQ(records("taghost_set").size(), 1u);
  EXPECT_EQ(err("vault.set_host_tags", {{"host_id", h["id"]}, {"tag_ids", {9999}}}).value("code", 0), -32042);
  // Repeated links and links to a deleted tag are cleaned; a host whose only tag went lists none.
  be->edit_store([&](ojson& doc) {
    // The first extra link repeats an existing one and the second points at a tag that does not
    // exist. The requests would create neither.
    doc["taghost_set"].push_back({{"remote_instance", nullptr}, {"host", h["id"]}, {"tag", prod["id"]}, {"id", 501}});
    doc["taghost_set"].push_back({{"remote_instance", nullptr}, {"host", h["id"]}, {"tag", 31337}, {"id", 502}});
  });
  // Listing drops the link to the missing tag but does not merge repeats, so three stored links
  // give two equal ids.
  EXPECT_EQ(ok("vault.list", {{"set_name", "host_set"}})[0]["tag_ids"], ojson::array({prod["id"], prod["id"]}));
  // Setting the tags replaces the host's links as a whole, which removes the repeated and the dead
  // link and leaves one. The tag id is accepted as decimal text.
  ok("vault.set_host_tags", {{"host_id", h["id"]}, {"tag_ids", {std::to_string(prod["id"].get<int64_t>())}}});
  EXPECT_EQ(records("taghost_set").size(), 1u);
  ok("vault.delete_tag", {{"id", prod["id"]}});
  EXPECT_EQ(records("taghost_set").size(), 0u);
  EXPECT_EQ(ok("vault.list", {{"set_name", "host_set"}})[0]["tag_ids"], ojson::array());
}

TEST_P(VaultTest, SnippetsAndForwardingRules) {
  ojson s = ok("vault.create_snippet", {{"label", "s"}});
  EXPECT_EQ(s["script"], "");
  EXPECT_EQ(ok("vault.update_snippet", {{"id", s["id"]}, {"script", "ls -la"}})["script"], "ls -la");
  // A patch without script keeps the stored text, while a null script below empties it.
  EXPECT_EQ(ok("vault.update_snippet", {{"id", s["id"]}, {"label", "t"}})["script"], "ls -la");
  EXPECT_EQ(ok("vault.update_snippet", {{"id", s["id"]}, {"script", nullptr}})["script"], "");
  ok("vault.delete_snippet", {{"id", s["id"]}});

  ojson h = ok("vault.create_host", {{"label", "h"}, {"address", "x"}});
  ojson h2 = ok("vault.create_host", {{"label", "h2"}, {"address", "y"}});
  ojson r = ok("vault.create_pfrule", {{"host_id", h["id"]}, {"pf_type", "L"}, {"label", "pg"}, {"bound_address", " localhost "},
                                       {"hostname", " db "}, {"local_port", 15432}, {"remote_port", "5432"}});
  // The full text is compared, so member order and types count too: the bind address and hostname
  // are trimmed, and remote_port sent as "5432" comes back as a number.
  EXPECT_EQ(r.dump(), R"({"id":)" + r["id"].dump() + R"(,"label":"pg","host_id":)" + h["id"].dump() +
                          R"(,"pf_type":"L","bound_address":"localhost","local_port":15432,"hostname":"db","remote_port":5432,)"
                          R"("sync":{"synced":false,"pending":true}})");
  // Changing the type alone keeps the stored bind and hostname as they are.
  ojson u = ok("vault.update_pfrule", {{"id", r["id"]}, {"pf_type", "R"}});
  EXPECT_EQ(u["pf_type"], "R");
  EXPECT_EQ(u["bound_address"], "localhost");
  // A rule can be moved to another host by a patch. An unknown host is refused on update as well
  // as on create.
  u = ok("vault.update_pfrule", {{"id", r["id"]}, {"bound_address", "0.0.0.0"}, {"host_id", h2["id"]}});
  EXPECT_EQ(u["bound_address"], "0.0.0.0");
  EXPECT_EQ(u["host_id"], h2["id"]);
  EXPECT_EQ(err("vault.update_pfrule", {{"id", r["id"]}, {"host_id", 777}}).value("code", 0), -32042);
  EXPECT_EQ(err("vault.create_pfrule", {{"host_id", 777}, {"pf_type", "L"}}).value("code", 0), -32042);
  ok("vault.delete_pfrule", {{"id", r["id"]}});
  EXPECT_EQ(err("vault.delete_pfrule", {{"id", r["id"]}}).value("code", 0), -32042);
}

TEST_P(VaultTest, JumpReferencesLocalThenServer) {
  ojson jump = ok("vault.create_host", {{"label", "bastion"}, {"address", "b.example"}});
  ojson a = ok("vault.create_host", {{"label", "a"}, {"address", "a"}, {"jump_host_id", jump["id"]}});
  EXPECT_EQ(a["jump_host_id"], jump["id"]);
  EXPECT_EQ(a["jump_host_label"], "bastion");
  // A jump host without a server id is stored by its local id behind a prefix, so id 3 would give
  // "local:3".
  std::string local_ref = "local:" + jump["id"].dump();
  EXPECT_EQ(record("sshconfig_set", record("host_set", a["id"])["ssh_config"])["proxy_jump"], local_ref);
  // Once the jump host has a server id, new references use it; the old one is not rewritten.
  be->edit_store([&](ojson& doc) {
    for (auto& r : doc["host_set"])
      if (r["id"] == jump["id"]) r["remote_instance"] = {{"id", 9001}, {"state", "synced"}, {"updated_at", nullptr}};
  });
  ojson b = ok("vault.create_host", {{"label", "b"}, {"address", "b"}, {"jump_host_id", jump["id"].dump()}});
  // The stored form is now the bare server id, although the request named the local id, and sent
  // it as text.
  EXPECT_EQ(record("sshconfig_set", record("host_set", b["id"])["ssh_config"])["proxy_jump"], "9001");
  EXPECT_EQ(record("sshconfig_set", record("host_set", a["id"])["ssh_config"])["proxy_jump"], local_ref);
  ojson hosts = ok("vault.list", {{"set_name", "host_set"}});
  // Both stored forms lead back to the same local id, so a caller cannot tell which one a host
  // uses.
  EXPECT_EQ(find_by_id(hosts, a["id"])["jump_host_id"], jump["id"]);
  EXPECT_EQ(find_by_id(hosts, b["id"])["jump_host_id"], jump["id"]);
  EXPECT_EQ(err("vault.update_host", {{"id", b["id"]}, {"jump_host_id", 123456}}).value("code", 0), -32042);
  EXPECT_TRUE(ok("vault.update_host", {{"id", b["id"]}, {"jump_host_id", ""}})["jump_host_id"].is_null());
  // The reference is set again after the empty string cleared it, so that b has a jump host once
  // more.
  ok("vault.update_host", {{"id", b["id"]}, {"jump_host_id", jump["id"]}});
  // Malformed or stale references show no jump host.
  be->edit_store([&](ojson& doc) {
    int n = 0;
    // The counter walks through the three values, so the settings of the three hosts each get a
    // different one: a local reference without a number, a number with trailing letters, and a
    // blank.
    for (auto& c : doc["sshconfig_set"]) c["proxy_jump"] = std::vector<std::string>{"local:abc", "12ab", " "}[n++ % 3];
  });
  for (const ojson& h : ok("vault.list", {{"set_name", "host_set"}})) EXPECT_TRUE(h["jump_host_id"].is_null()) << h.dump();
  be->edit_store([&](ojson& doc) {
    // One valid reference of each form is put back, the local one for a and the server one for b.
    // The jump host is skipped so that it does not refer to itself.
    for (auto& r : doc["host_set"]) {
      ojson ref = r["id"] == a["id"] ? ojson(local_ref) : ojson("9001");
      for (auto& c : doc["sshconfig_set"])
        if (c["id"] == r["ssh_config"] && r["id"] != jump["id"]) c["proxy_jump"] = ref;
    }
  });
  // Deleting the jump host clears both reference forms.
  ok("vault.delete_host", {{"id", jump["id"]}});
  // The hosts that used the jump host keep their settings, and only the reference is emptied.
  for (const ojson& c : records("sshconfig_set")) EXPECT_EQ(c["proxy_jump"], "") << c.dump();
}

TEST_P(VaultTest, BulkActions) {
  ojson g = ok("vault.create_group", {{"label", "g"}});
  ojson h1 = ok("vault.create_host", {{"label", "1"}, {"address", "a"}});
  ojson h2 = ok("vault.create_host", {{"label", "2"}, {"address", "b"}});
  ojson h3 = ok("vault.create_host", {{"label", "3"}, {"address", "c"}});
  int64_t n0 = be->syncs_scheduled();
  // Unknown host ids are skipped and not counted, so three ids with one unknown give 2. The batch
  // schedules one sync, not one per host.
  EXPECT_EQ(ok("vault.bulk_set_group", {{"host_ids", {h1["id"], 4242, h2["id"]}}, {"group_id", g["id"]}})["count"], 2);
  expect_syncs(n0, 1);
  // An unknown group, unlike an unknown host, refuses the whole request, and h3 stays without a
  // group.
  EXPECT_EQ(err("vault.bulk_set_group", {{"host_ids", {h3["id"]}}, {"group_id", 4242}}).value("code", 0), -32042);
  EXPECT_TRUE(find_by_id(ok("vault.list", {{"set_name", "host_set"}}), h3["id"])["group_id"].is_null());
  EXPECT_EQ(ok("vault.bulk_set_group", {{"host_ids", {h1["id"]}}, {"group_id", ""}})["count"], 1);
  // A missing host list is taken as an empty one and answers a count of 0.
  EXPECT_EQ(ok("vault.bulk_set_group", {{"group_id", nullptr}})["count"], 0);
  EXPECT_EQ(ok("vault.bulk_delete_hosts", {{"host_ids", {h1["id"], 4242, h3["id"]}}}).dump(),
            R"({"count":2,"sync":{"synced":false,"pending":true}})");
  EXPECT_EQ(ok("vault.list", {{"set_name", "host_set"}}).size(), 1u);
}

TEST_P(VaultTest, SecretsOnlyThroughReveal) {
  ojson h = ok("vault.create_host", {{"label", "h"}, {"address", "a"}, {"wg_config", wg_text()},
                                     {"identity", {{"username", "u"}, {"password", SECRET_PASSWORD}}}});
  ojson pw = ok("vault.reveal_identity_password", {{"id", h["identity_id"]}});
  // The reply holds the password and nothing else; being a read, it has no sync member.
  EXPECT_EQ(pw.dump(), ojson({{"password", SECRET_PASSWORD}}).dump());
  EXPECT_EQ(ok("vault.reveal_wg_config", {{"id", h["id"].dump()}})["wg_config"], wg_text());
  // An id that is not a number is answered as not found, the same as a number nobody has.
  EXPECT_EQ(err("vault.reveal_identity_password", {{"id", "abc"}}).value("code", 0), -32042);
  EXPECT_EQ(err("vault.reveal_wg_config", {{"id", 4242}}).value("code", 0), -32042);
  ojson bare = ok("vault.create_host", {{"label", "h"}, {"address", "a"}});
  // A host without tunnel text answers with an empty string, not with an error.
  EXPECT_EQ(ok("vault.reveal_wg_config", {{"id", bare["id"]}})["wg_config"], "");
  // Every listing and reply of this test is checked for secrets in TearDown.
  for (const char* set : {"host_set", "identity_set", "group_set", "tag_set", "snippet_set", "pfrule_set"})
    ok("vault.list", {{"set_name", set}});
  ok("keys.list");
}

TEST_P(VaultTest, SaveHostPassword) {
  EXPECT_EQ(err("vault.save_host_password", {{"password", "x"}}).dump(), R"({"code":-32602,"message":"host_id obrigatório"})");
  // The arguments are checked before the host is looked up: host 5 does not exist either, but the
  // empty password is reported first.
  EXPECT_EQ(err("vault.save_host_password", {{"host_id", 5}, {"password", ""}}).dump(),
            R"({"code":-32602,"message":"password obrigatório"})");
  EXPECT_EQ(err("vault.save_host_password", {{"host_id", 5}, {"password", "x"}}).dump(),
            R"({"code":-32042,"message":"host_not_found"})");
}

TEST_P(VaultTest, SaveHostPasswordOnExistingAndNewIdentity) {
  ojson h = ok("vault.create_host", {{"label", "web"}, {"address", "a"}});
  int64_t n0 = be->syncs_scheduled();
  std::string before = be->store_bytes();
  // The host has no identity yet, so one would have to be created, and a blank username cannot
  // name it. The refusal leaves the store as it was.
  EXPECT_EQ(err("vault.save_host_password", {{"host_id", h["id"]}, {"password", "p"}, {"username", " "}})["data"]["field"], "username");
  EXPECT_EQ(be->store_bytes(), before);
  // This reply carries no sync member although the change does schedule a sync, so the counter is
  // the only way to see it here.
  EXPECT_EQ(ok("vault.save_host_password", {{"host_id", h["id"]}, {"password", SECRET_PASSWORD}, {"username", " admin "}}).dump(),
            R"({"saved":true})");
  expect_syncs(n0, 1);
  ojson listed = ok("vault.list", {{"set_name", "host_set"}})[0];
  EXPECT_EQ(listed["username"], "admin");
  ojson ident = record("identity_set", listed["identity_id"]);
  // The new identity takes its label from the host, not from the username "admin".
  EXPECT_EQ(ident["label"], "web");
  EXPECT_EQ(ident["password"], SECRET_PASSWORD);
  // With an identity in place only its password changes.
  ok("vault.save_host_password", {{"host_id", h["id"]}, {"password", "second"}, {"username", "ignored"}});
  ojson after = record("identity_set", listed["identity_id"]);
  EXPECT_EQ(after["password"], "second");
  EXPECT_EQ(after["username"], "admin");
  EXPECT_EQ(records("identity_set").size(), 1u);
}

TEST_P(VaultTest, DedupIdentities) {
  ojson k = ok("keys.generate", {{"label", "k"}, {"type", "ed25519"}});
  // a and b share the trimmed username and the key and differ only in label and visibility, so
  // they count as duplicates. c has a password and no key, which keeps it apart.
  ojson a = ok("vault.create_identity", {{"username", "root"}, {"label", "root"}, {"ssh_key_id", k["id"]}, {"is_visible", false}});
  ojson b = ok("vault.create_identity", {{"username", " root "}, {"label", "Prod root"}, {"ssh_key_id", k["id"]}, {"is_visible", true}});
  ojson c = ok("vault.create_identity", {{"username", "root"}, {"password", "other"}});
  // The record with the lower id is the one kept. Sorting the two here lets the test hold
  // whichever of them got the lower id.
  ojson dup = a["id"] < b["id"] ? b : a, lo = a["id"] < b["id"] ? a : b;
  // The host uses the identity that will be merged away, so the merge has a reference to move.
  ok("vault.create_host", {{"label", "h"}, {"address", "x"}, {"identity_id", dup["id"]}});
  // A blank identity nobody uses is an orphan.
  be->edit_store([&](ojson& doc) { doc["identity_set"].push_back({{"remote_instance", nullptr}, {"username", " "}, {"id", 11}}); });
  std::string before = be->store_bytes();
  ojson dry = ok("vault.dedup_identities", {{"dry_run", true}});
  // One group of duplicates (a and b), one record merged away, one host moved to the kept record,
  // and one orphan. The dry run reports the same numbers as the real run but writes nothing.
  EXPECT_EQ(dry.dump(), R"({"groups":1,"merged":1,"repointed":1,"orphans":1})");
  EXPECT_EQ(be->store_bytes(), before);
  ojson real = ok("vault.dedup_identities");
  EXPECT_EQ(real.dump(), R"({"groups":1,"merged":1,"repointed":1,"orphans":1,"sync":{"synced":false,"pending":true}})");
  ojson canon = record("identity_set", lo["id"]);
  ASSERT_FALSE(canon.is_null());
  // The kept record takes the more telling label and becomes visible, even if it is a, which was
  // created hidden and labelled just "root".
  EXPECT_EQ(canon["label"], "Prod root");
  EXPECT_EQ(canon["is_visible"], true);
  EXPECT_EQ(ok("vault.list", {{"set_name", "host_set"}})[0]["identity_id"], lo["id"]);
  EXPECT_FALSE(record("identity_set", c["id"]).is_null());
  // Of four identities the duplicate and the orphan are gone, which leaves the kept one and c.
  EXPECT_EQ(records("identity_set").size(), 2u);
  // A second run finds nothing to do, and its reply has no sync member because nothing changed.
  EXPECT_EQ(ok("vault.dedup_identities").dump(), R"({"groups":0,"merged":0,"repointed":0,"orphans":0})");
}

// The TEST_P bodies above run only for the parameters an instantiation supplies, so each backend
// gets the whole suite from here.
VAULT_BACKENDS(VaultTest);
