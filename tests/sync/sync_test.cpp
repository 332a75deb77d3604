// Cloud sync end to end: real backend programs against the cloud double, one account, several homes.
#include <thread>

#include "cloud/quarantine.hpp"
#include "core/pyrules.hpp"
#include "sync/sync_env.hpp"

namespace synctest {
namespace {

using namespace std::chrono_literals;

// Secrets stored on the first device; none may reach the double in clear.
const char* ID_PASSWORD = "idPw-S3cret-4417";
const char* WG_PRIVATE = "wgPrivKey-S3cret-Zk";
const char* NOTES = "notes-S3cret-Qx9";
const char* SCRIPT_TEXT = "script-S3cret-uptime";
const char* ADDRESS = "addr-s3cret.internal";

std::string wg_text() {
  return std::string("[Interface]\nPrivateKey = ") + WG_PRIVATE +
         "=\nAddress = 10.9.0.2/32\n\n[Peer]\nPublicKey = cGVlcg==\nEndpoint = 10.1.2.3:51820\nAllowedIPs = 10.9.0.0/24\n";
}

const std::vector<std::string>& synced_sets() {
  static const std::vector<std::string> s = {"sshkeycrypt_set", "snippet_set", "identity_set", "sshconfig_set", "tag_set",
                                             "group_set",       "host_set",    "pfrule_set",   "taghost_set"};
  return s;
}

// by_server_id: a set's records keyed by server id (records without one under "local:<id>"), as
// plain JSON so that member order does not count.
std::map<std::string, nlohmann::json> by_server_id(const ojson& doc, const std::string& set) {
  std::map<std::string, nlohmann::json> out;
  if (!doc.contains(set)) return out;
  for (const ojson& r : doc[set]) {
    const ojson& ri = r["remote_instance"];
    std::string key = ri.is_object() ? ri["id"].dump() : "local:" + r["id"].dump();
    out[key] = nlohmann::json::parse(r.dump());
  }
  return out;
}

ojson host_record(Device& d, const ojson& id) {
  for (const ojson& h : d.ok("vault.list", {{"set_name", "host_set"}}))
    if (h["id"] == id) return h;
  return nullptr;
}

// sync_now: a push and a pull, after any background sync in flight.
void sync_now(Device& d) {
  d.ok("sync.push");
  d.ok("sync.pull");
}

TEST(Sync, TwoDevicesConvergeAndNoSecretLeavesInClear) {
  CloudDouble cloud;
  cloud.add_account({{"email", EMAIL}, {"password", PASSWORD}});
  auto cipher = account_cipher(cloud);
  Device a(cloud);

  ojson key = a.ok("keys.generate", {{"label", "deploy-key"}, {"type", "ed25519"}});
  ojson ident = a.ok("vault.create_identity", {{"label", "deploy"}, {"username", "deployer"},
                                               {"password", ID_PASSWORD}, {"ssh_key_id", key["id"]}, {"is_visible", true}});
  ojson root = a.ok("vault.create_group", {{"label", "prod"}});
  ojson child = a.ok("vault.create_group", {{"label", "web-tier"}, {"parent_group_id", root["id"]}});
  ojson t1 = a.ok("vault.create_tag", {{"label", "red"}}), t2 = a.ok("vault.create_tag", {{"label", "blue"}});
  ojson snip = a.ok("vault.create_snippet", {{"label", "motd"}, {"script", SCRIPT_TEXT}});
  ojson web = a.ok("vault.create_host", {{"label", "web"}, {"address", ADDRESS}, {"port", 2222},
                                        {"identity_id", ident["id"]}, {"group_id", child["id"]},
                                        {"startup_snippet_id", snip["id"]}, {"tag_ids", {t1["id"], t2["id"]}},
                                        {"wg_config", wg_text()}, {"notes", NOTES}});
  ojson behind = a.ok("vault.create_host", {{"label", "behind"}, {"address", "10.0.0.8"}, {"jump_host_id", web["id"]}});
  a.ok("vault.create_pfrule", {{"host_id", web["id"]}, {"pf_type", "L"}, {"label", "pg"}, {"bound_address", "127.0.0.1"},
                               {"hostname", "db"}, {"local_port", 15432}, {"remote_port", 5432}});
  sync_now(a);

  Device b(cloud);
  b.ok("sync.pull");
  ojson da = store_of(a, *cipher), db = store_of(b, *cipher);
  for (const auto& set : synced_sets()) {
    auto ra = by_server_id(da, set), rb = by_server_id(db, set);
    EXPECT_FALSE(ra.empty()) << set;
    for (const auto& [k, rec] : ra) EXPECT_FALSE(rec["remote_instance"].is_null()) << set << " " << k;
    EXPECT_EQ(ra, rb) << set;
  }
  EXPECT_EQ(a.ok("vault.list", {{"set_name", "host_set"}}), b.ok("vault.list", {{"set_name", "host_set"}}));
  EXPECT_EQ(b.ok("vault.reveal_identity_password", {{"id", ident["id"]}})["password"], ID_PASSWORD);
  EXPECT_EQ(host_record(b, behind["id"])["jump_host_id"], web["id"]);

  // Every byte the double received: no secret in clear.
  std::string private_key = da["sshkeycrypt_set"][0]["private_key"].get<std::string>();
  std::string key_line = qv::splitlines(private_key).at(1);
  std::string received;
  for (const ojson& r : cloud.requests()) received += r.dump() + r["body"].get<std::string>();
  for (const std::string s : {std::string(ID_PASSWORD), std::string(WG_PRIVATE), std::string(NOTES),
                              std::string(SCRIPT_TEXT), std::string(ADDRESS), key_line, std::string(PASSWORD),
                              std::string("PRIVATE KEY")})
    EXPECT_EQ(received.find(s), std::string::npos) << s;
  ojson server = cloud.synced(EMAIL);
  EXPECT_EQ(server.dump().find(NOTES), std::string::npos);

  // A change and a deletion travel back.
  b.ok("vault.update_host", {{"id", web["id"]}, {"label", "web-renamed"}});
  b.ok("vault.delete_tag", {{"id", t2["id"]}});
  sync_now(b);
  a.ok("sync.pull");
  EXPECT_EQ(host_record(a, web["id"])["label"], "web-renamed");
  EXPECT_EQ(host_record(a, web["id"])["tag_ids"], ojson::array({t1["id"]}));
  EXPECT_EQ(store_of(a, *cipher)["taghost_set"].size(), 1u);
  EXPECT_EQ(a.ok("vault.list", {{"set_name", "tag_set"}}).size(), 1u);

  // A change not pushed yet survives a pull that brings the other device's version.
  b.ok("vault.update_host", {{"id", web["id"]}, {"notes", "from b"}});
  sync_now(b);
  cloud.script({{"method", "POST"}, {"path", "/api/v3/terminal/bulk/"}, {"status", 500}, {"body", "{}"}});
  a.ok("vault.update_host", {{"id", web["id"]}, {"notes", "from a"}});
  a.ok("sync.pull");
  ojson mine, doc_a = store_of(a, *cipher);
  for (const ojson& h : doc_a["host_set"])
    if (h["id"] == web["id"]) mine = h;
  EXPECT_EQ(mine["notes"], "from a");
  EXPECT_EQ(mine["remote_instance"]["state"], "updated");
  sync_now(a);
  b.ok("sync.pull");
  EXPECT_EQ(host_record(b, web["id"])["notes"], "from a");
}

TEST(Sync, BackgroundSyncFollowsEachChangeAndWaitsOutADownServer) {
  CloudDouble cloud;
  cloud.add_account({{"email", EMAIL}, {"password", PASSWORD}});
  Device a(cloud);
  ojson h = a.ok("vault.create_host", {{"label", "bg"}, {"address", "10.0.0.1"}});
  EXPECT_EQ(h["sync"], ojson({{"synced", false}, {"pending", true}}));
  // pushed: the server holds the host (what the double merely received does not count).
  auto pushed = [&](const ojson& id) {
    ojson hosts = cloud.synced(EMAIL)["sets"].value("host_set", ojson::object());
    for (auto& [sid, e] : hosts.items())
      if (e["local_id"] == id) return true;
    return false;
  };
  EXPECT_TRUE(qvtest::wait_until([&] { return pushed(h["id"]); }, 20s));

  cloud.set_down(true);
  ojson h2 = a.ok("vault.create_host", {{"label", "offline"}, {"address", "10.0.0.2"}});
  EXPECT_EQ(h2["sync"], ojson({{"synced", false}, {"pending", true}}));
  ojson e = a.error("sync.push");
  EXPECT_EQ(e, ojson({{"code", -32031}, {"message", "sync_failed"}}));
  e = a.error("sync.pull");
  EXPECT_EQ(e, ojson({{"code", -32030}, {"message", "sync_failed"}}));
  auto cipher = account_cipher(cloud);
  ojson doc = store_of(a, *cipher);
  for (const ojson& r : doc["host_set"])
    if (r["id"] == h2["id"]) EXPECT_TRUE(r["remote_instance"].is_null());
  EXPECT_FALSE(pushed(h2["id"]));

  cloud.set_down(false);
  a.ok("vault.create_tag", {{"label", "back"}});  // its background sync takes the pending host along
  EXPECT_TRUE(qvtest::wait_until([&] { return pushed(h2["id"]); }, 20s));
  a.ok("sync.pull");
  doc = store_of(a, *cipher);
  EXPECT_EQ(doc["host_set"].size(), 2u);
  for (const ojson& r : doc["host_set"]) EXPECT_EQ(r["remote_instance"]["state"], "synced");
}

TEST(Sync, RefusedWithoutSignInOrWithAPasswordChangeDue) {
  CloudDouble cloud;
  cloud.add_account({{"email", EMAIL}, {"password", PASSWORD}});
  cloud.add_account({{"email", "new@x.io"}, {"password", "provisional-1"}, {"must_change_password", true}});
  Device pending(cloud, std::nullopt, "new@x.io", "provisional-1");
  for (const char* m : {"sync.pull", "sync.push"})
    EXPECT_EQ(pending.error(m), ojson({{"code", -32021}, {"message", "must_change_password"}})) << m;
  Device a(cloud);
  a.ok("auth.logout");
  for (const char* m : {"sync.pull", "sync.push"})
    EXPECT_EQ(a.error(m), ojson({{"code", -32020}, {"message", "Não autenticado"}})) << m;
  EXPECT_EQ(a.error("sync.merge")["code"], -32601);
}

TEST(Sync, AccountSettingsAreKeptAndDecideWhetherKeysTravel) {
  CloudDouble cloud;
  cloud.add_account({{"email", EMAIL}, {"password", PASSWORD},
                     {"settings", {{"synchronize_key", false}, {"agent_forwarding", true}}}});
  Device a(cloud);
  a.ok("sync.pull");
  EXPECT_EQ(a.ok("settings.get")["account"], ojson({{"synchronize_key", false}, {"agent_forwarding", true}}));
  a.ok("vault.create_identity", {{"label", "i"}, {"username", "u"}, {"password", "p"}, {"is_visible", true}});
  a.ok("sync.push");
  for (const ojson& body : bulk_posts(cloud)) {
    EXPECT_FALSE(body.contains("identity_set"));
    EXPECT_FALSE(body.contains("sshkeycrypt_set"));
  }
  // A failed settings fetch does not fail the pull; a reply without `now` does, and writes nothing.
  cloud.script({{"method", "GET"}, {"path", "/api/v2/setting/mobile/"}, {"status", 500}, {"body", "{}"}});
  a.ok("sync.pull");
  std::string before = a.store_bytes();
  cloud.script({{"method", "GET"}, {"path", "/api/v3/terminal/bulk/"}, {"status", 200},
                {"body", R"({"host_set": [{"id": 99, "label": "x", "group": null, "ssh_config": null}]})"}});
  EXPECT_EQ(a.error("sync.pull")["code"], -32030);
  EXPECT_EQ(a.store_bytes(), before);
}

TEST(Sync, QuarantineKeepsTheLocalRecordAndStopsAtItsCap) {
  CloudDouble cloud;
  cloud.add_account({{"email", EMAIL}, {"password", PASSWORD}});
  auto cipher = account_cipher(cloud);
  Device a(cloud);
  ojson h = a.ok("vault.create_host", {{"label", "kept"}, {"address", "10.0.0.3"}});
  sync_now(a);
  ojson server = cloud.synced(EMAIL)["sets"]["host_set"];
  ASSERT_EQ(server.size(), 1u);
  ojson entry = server.begin().value();
  entry.erase("seq");
  qv::RNCryptor foreign(PASSWORD, std::string("otherslt"), std::string("othermac"));
  entry["label"] = foreign.encrypt("planted");
  ojson served = cloud.sync_put(EMAIL, "host_set", entry);

  fs::path qfile = a.app_dir() / "quarantine" / "bad_encrypted.jsonl";
  a.ok("sync.pull");
  EXPECT_EQ(host_record(a, h["id"])["label"], "kept");
  EXPECT_EQ(qv::read_file(qfile).value_or(""), qv::quarantine::line_for("host_set", served) + "\n");
  EXPECT_EQ(fs::status(qfile).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(store_of(a, *cipher)["delete_sets"].value("host_set", ojson::array()).empty());

  // Grown to one byte short of the cap: the next batch is appended whole, later ones only counted.
  std::string line = qv::quarantine::line_for("host_set", served) + "\n";
  size_t size = fs::file_size(qfile);
  qv::append_file(qfile, std::string(qv::quarantine::MAX_QUARANTINE_BYTES - 1 - size, 'x'));
  a.ok("sync.pull");
  EXPECT_EQ(fs::file_size(qfile), qv::quarantine::MAX_QUARANTINE_BYTES - 1 + line.size());
  a.ok("sync.pull");
  EXPECT_EQ(fs::file_size(qfile), qv::quarantine::MAX_QUARANTINE_BYTES - 1 + line.size());
  EXPECT_EQ(host_record(a, h["id"])["label"], "kept");
}

TEST(Sync, HostileServerDataLeavesAUsableVault) {
  CloudDouble cloud;
  cloud.add_account({{"email", EMAIL}, {"password", PASSWORD}});
  auto cipher = account_cipher(cloud);
  Device a(cloud);
  ojson tag = a.ok("vault.create_tag", {{"label", "t"}});
  ojson h = a.ok("vault.create_host", {{"label", "doomed"}, {"address", "10.0.0.4"}, {"tag_ids", {tag["id"]}}});
  a.ok("vault.create_pfrule", {{"host_id", h["id"]}, {"pf_type", "L"}, {"label", "r"}, {"bound_address", "127.0.0.1"},
                               {"hostname", "db"}, {"local_port", 15433}, {"remote_port", 5432}});
  sync_now(a);

  // Two groups naming each other as parent, and the host deleted on the server alone.
  ojson g1 = cloud.sync_put(EMAIL, "group_set", {{"id", 9001}, {"label", cipher->encrypt("g1")}, {"ssh_config", nullptr},
                                                  {"parent_group", 9002}, {"local_id", 91}});
  cloud.sync_put(EMAIL, "group_set", {{"id", 9002}, {"label", cipher->encrypt("g2")}, {"ssh_config", nullptr},
                                      {"parent_group", 9001}, {"local_id", 92}});
  ojson hid = store_of(a, *cipher)["host_set"][0]["remote_instance"]["id"];
  cloud.sync_delete(EMAIL, "host_set", hid.get<int64_t>());

  a.ok("sync.pull");
  a.ok("sync.pull");  // the second pull finds both groups stored and must not close the loop
  ojson groups = a.ok("vault.list", {{"set_name", "group_set"}});
  EXPECT_EQ(groups.size(), 2u);
  ojson doc = store_of(a, *cipher);
  std::map<std::string, std::string> parent;
  for (const ojson& g : doc["group_set"]) parent[g["id"].dump()] = g["parent_group"].dump();
  EXPECT_FALSE(parent["91"] == "92" && parent["92"] == "91") << doc["group_set"];
  EXPECT_TRUE(doc["taghost_set"].empty());
  EXPECT_TRUE(doc["pfrule_set"].empty());
  EXPECT_TRUE(a.ok("vault.list", {{"set_name", "host_set"}}).empty());
  // The cascade's deletions reach the server with the next push, and the push goes through.
  a.ok("sync.push");
  ojson last = bulk_posts(cloud).back();
  EXPECT_EQ(last["delete_sets"]["taghost_set"].size(), 1u);
  EXPECT_EQ(last["delete_sets"]["pfrule_set"].size(), 1u);
}

TEST(Sync, AccountChangeDuringASlowPushWritesNothing) {
  struct Case {
    const char* name;
    bool sign_in_again;
  } cases[] = {{"sign-out", false}, {"sign-out and sign-in again", true}};
  for (auto& c : cases) {
    CloudDouble cloud;
    cloud.add_account({{"email", EMAIL}, {"password", PASSWORD}});
    Device a(cloud);
    a.ok("sync.pull");
    size_t posts = bulk_posts(cloud).size();
    cloud.script({{"method", "POST"}, {"path", "/api/v3/terminal/bulk/"}, {"delay", 4}});
    a.ok("vault.create_host", {{"label", "slow"}, {"address", "10.0.0.9"}});
    ASSERT_TRUE(qvtest::wait_until([&] { return bulk_posts(cloud).size() > posts; }, 20s)) << c.name;
    a.ok("auth.logout");
    if (c.sign_in_again) a.ok("auth.login", {{"email", EMAIL}, {"password", PASSWORD}});
    std::string store = a.store_bytes(), config = a.config_text();
    // The double answers the push meanwhile; the step that sent it sees the account change and ends
    // without writing (its failure is logged).
    ASSERT_TRUE(qvtest::wait_until([&] { return a.sc->stderr_text().find("sync.push falhou") != std::string::npos; }, 20s))
        << c.name << "\n" << a.sc->stderr_text();
    EXPECT_EQ(a.store_bytes(), store) << c.name;
    EXPECT_EQ(a.config_text(), config) << c.name;
    EXPECT_EQ(config.find("[CloudSynchronization]"), std::string::npos) << c.name;
    EXPECT_EQ(config.find("[User]") != std::string::npos, c.sign_in_again) << c.name;
  }
}

// A change written while a sync step is running (it waits for the step's store lock) keeps its
// place in its list and its content through that sync, through later pulls that find it still
// unpushed, and through its own push. One row per step of a background sync (its push, its pull's
// bulk fetch, its settings fetch); in each, a new rule is created and an older one edited.
TEST(Sync, WritesLandingDuringASyncStepKeepTheirPlaceAndContent) {
  struct Step {
    const char* name;
    const char* method;
    const char* path;
  } steps[] = {{"push", "POST", "/api/v3/terminal/bulk/"},
               {"pull", "GET", "/api/v3/terminal/bulk/"},
               {"settings fetch", "GET", "/api/v2/setting/mobile/"}};
  for (const Step& step : steps) {
    CloudDouble cloud;
    cloud.add_account({{"email", EMAIL}, {"password", PASSWORD}});
    Device d(cloud);
    ojson host = d.ok("vault.create_host", {{"label", "h"}, {"address", "127.0.0.7"}});
    std::vector<ojson> rules;
    for (int i = 1; i <= 3; ++i)
      rules.push_back(d.ok("vault.create_pfrule", {{"host_id", host["id"]}, {"pf_type", "L"}, {"label", "r" + std::to_string(i)},
                                                   {"hostname", "db"}, {"local_port", 8000 + i}, {"remote_port", 80}})["id"]);
    sync_now(d);
    auto seen = [&] {
      size_t n = 0;
      for (auto& r : cloud.requests())
        if (r["method"] == step.method && r["path"] == step.path) ++n;
      return n;
    };
    size_t before = seen();
    cloud.script({{"method", step.method}, {"path", step.path}, {"delay", 1.5}});
    d.ok("vault.create_tag", {{"label", "starts a background sync"}});
    ASSERT_TRUE(qvtest::wait_until([&] { return seen() > before; }, 30s)) << step.name;
    // The two changes' own background syncs fail at their push, so that pulls find them unpushed.
    for (int i = 0; i < 2; ++i)
      cloud.script({{"method", "POST"}, {"path", "/api/v3/terminal/bulk/"}, {"status", 500}, {"body", "{}"}});
    ojson created = d.ok("vault.create_pfrule", {{"host_id", host["id"]}, {"pf_type", "L"}, {"label", "r-new"},
                                                 {"hostname", "cache"}, {"local_port", 9000}, {"remote_port", 6379}});
    d.ok("vault.update_pfrule", {{"id", rules[1]}, {"label", "r2-edited"}, {"remote_port", 5432}});
    // What the writer makes of the two changes: the new rule last, the edited one moved behind it.
    ojson want = ojson::array();
    for (auto [id, label, port] : {std::tuple{rules[0], "r1", 80}, {rules[2], "r3", 80}, {created["id"], "r-new", 6379},
                                   {rules[1], "r2-edited", 5432}})
      want.push_back({id, label, port});
    auto listed = [&] {
      ojson out = ojson::array();
      for (const ojson& r : d.ok("vault.list", {{"set_name", "pfrule_set"}})) out.push_back({r["id"], r["label"], r["remote_port"]});
      return out;
    };
    d.ok("sync.pull");  // after the running sync and the two failed ones
    EXPECT_EQ(listed(), want) << step.name << ": after a pull that found both unpushed";
    sync_now(d);
    EXPECT_EQ(listed(), want) << step.name << ": after their push";
  }
}

}  // namespace
}  // namespace synctest
