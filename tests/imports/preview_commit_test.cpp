// import.preview and import.commit through the real backend: the gate, the size limits and error
// codes (each failed call writes nothing), duplicates, the selection, the group, tags and passwords,
// and the sync a commit answers with.
#include "imports/import_env.hpp"
#include "importers/openssh.hpp"

using namespace importtest;

namespace {

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::string long_address() { return std::string(300, 'a') + ".example"; }

// A configuration with a duplicate of the stored host (letter case aside), the same address with
// another user, an invalid address, and two identical new hosts.
std::string config() {
  return "Host dup\n  HostName WEB.example.com\n  User bob\n"
         "Host other-user\n  HostName web.example.com\n  User alice\n"
         "Host bad\n  HostName " + long_address() + "\n"
         "Host twin\n  HostName twin.example.com\nHost twin\n  HostName twin.example.com\n";
}

}  // namespace

TEST_F(ImportTest, RequestErrorsWriteNothing) {
  write_file(path("big"), std::string(1048577, '#'));
  fs::create_directory(path("folder"));
  std::string before = store_bytes();
  struct Case {
    std::string name, method;
    ojson params;
    int code;
    std::string message;
    ojson data;
  } cases[] = {
      {"unlisted source, before the content is looked at", "import.preview",
       {{"source", "securecrt"}, {"content", 5}}, -32071, "unsupported_source", {{"source", "securecrt"}}},
      {"source of another kind", "import.commit", {{"source", 7}}, -32071, "unsupported_source", {{"source", 7}}},
      {"content one byte above the limit", "import.preview", {{"content", std::string(1048577, 'x')}}, -32073,
       "file_too_large", nullptr},
      {"content above the limit in UTF-8 bytes", "import.commit",
       {{"content", repeat("\xc3\xa7", 524289)}, {"selected", ojson::array()}}, -32073,
       "file_too_large", nullptr},
      {"content a number", "import.preview", {{"content", 12}}, -32075, "invalid_params", nullptr},
      {"putty without content or path", "import.preview", {{"source", "putty"}}, -32075, "invalid_params", nullptr},
      {"path of another kind", "import.preview", {{"path", ojson::array({"x"})}}, -32075, "invalid_params", nullptr},
      {"openssh default file missing", "import.preview", ojson::object(), -32072, "file_not_found", nullptr},
      {"missing path", "import.commit", {{"path", path("nope").string()}}, -32072, "file_not_found", nullptr},
      {"a folder", "import.preview", {{"source", "termius"}, {"path", path("folder").string()}}, -32072,
       "file_not_found", nullptr},
      {"a device", "import.preview", {{"path", "/dev/zero"}}, -32072, "file_not_found", nullptr},
      {"file above the limit", "import.commit", {{"path", path("big").string()}}, -32073, "file_too_large", nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ojson e = err(c.method, c.params);
    EXPECT_EQ(e.value("code", 0), c.code) << e.dump();
    EXPECT_EQ(e.value("message", ""), c.message);
    if (c.data.is_null()) EXPECT_FALSE(e.contains("data"));
    else EXPECT_EQ(e["data"], c.data);
  }
  EXPECT_EQ(err("import.delete", ojson::object())["code"], -32601);
  EXPECT_EQ(store_bytes(), before);
  EXPECT_EQ(hosts().size(), 0u);
}

TEST(ImportGate, SignedOutIsRefused) {
  qvtest::Sidecar sc;
  qvtest::Control ctl(sc);
  for (const char* m : {"import.preview", "import.commit"}) {
    SCOPED_TRACE(m);
    ojson r = ctl.call(m, {{"content", "Host a\n  HostName a.example\n"}});
    EXPECT_EQ(r["error"], (ojson{{"code", -32070}, {"message", "not_authenticated"}})) << r.dump();
  }
  EXPECT_FALSE(fs::exists(sc.app_dir() / "storage"));
}

TEST_F(ImportTest, DefaultFileAndPathAreRead) {
  fs::create_directories(si.sc->home() / ".ssh");
  write_file(si.sc->home() / ".ssh" / "config", "Host home\n  HostName home.example\n  Port 2200\n");
  ojson p = ok("import.preview");
  ASSERT_EQ(p["hosts"].size(), 1u);
  EXPECT_EQ(p["hosts"][0]["port"], 2200);
  // A leading "~" names the home folder; undecodable bytes do not stop the read.
  write_file(si.sc->home() / "cfg", "Host tilde\n  HostName t.example\n  User \xff\xfe""x\n");
  p = ok("import.preview", {{"path", "~/cfg"}});
  ASSERT_EQ(p["hosts"].size(), 1u);
  EXPECT_EQ(p["hosts"][0]["username"], "\xef\xbf\xbd\xef\xbf\xbdx");
}

TEST_F(ImportTest, PreviewStatusesAndNoWrite) {
  ok("vault.create_host", {{"label", "stored"}, {"address", "web.example.com"}, {"identity", {{"username", "bob"}}}});
  std::string before = store_bytes();
  ojson p = ok("import.preview", {{"content", config()}});
  EXPECT_EQ(p["source"], "openssh");
  std::vector<std::string> statuses;
  for (auto& r : p["hosts"]) statuses.push_back(r["status"]);
  EXPECT_EQ(statuses, (std::vector<std::string>{"duplicate", "new", "invalid", "new", "new"}));
  EXPECT_EQ(p["stats"], (ojson{{"total", 5}, {"new", 3}, {"duplicate", 1}, {"invalid", 1}}));
  // A row is the draft's wire form, then its status; no key member for a source without key files.
  ojson first = p["hosts"][0];
  std::vector<std::string> members;
  for (auto& [k, v] : first.items()) members.push_back(k);
  EXPECT_EQ(members, (std::vector<std::string>{"alias", "address", "port", "username", "identity_file", "proxy_jump",
                                               "group", "tags", "has_password", "status"}));
  EXPECT_EQ(store_bytes(), before);
  // Rows and warnings are the reader's own, in its order.
  std::string text = "Host *\n  User everyone\nHost j\n  HostName j.example\n  ProxyJump bastion\n";
  auto read = qv::importers::openssh::parse(text);
  p = ok("import.preview", {{"source", "openssh"}, {"content", text}});
  EXPECT_EQ(p["warnings"], ojson(read.warnings));
  EXPECT_FALSE(read.warnings.empty());
  ASSERT_EQ(p["hosts"].size(), read.hosts.size());
  ojson want = read.hosts[0].to_dict();
  want["status"] = "new";
  EXPECT_EQ(p["hosts"][0], want);
}

TEST_F(ImportTest, CommitWithoutChoiceSkipsDuplicatesAndInvalid) {
  ok("vault.create_host", {{"label", "stored"}, {"address", "web.example.com"}, {"identity", {{"username", "bob"}}}});
  ojson c = ok("import.commit", {{"content", config()}});
  EXPECT_EQ(c["created"], 3);
  EXPECT_EQ(c["skipped"], 1);
  EXPECT_EQ(c["failed"], 0);
  EXPECT_EQ(c["failures"], ojson::array());
  EXPECT_EQ(c["sync"], (ojson{{"synced", true}}));
  EXPECT_EQ(count_label("twin"), 2u);
  ojson other = host("other-user");
  ASSERT_TRUE(other.is_object());
  EXPECT_EQ(other["username"], "alice");
  EXPECT_EQ(other["port"], 22);
  EXPECT_TRUE(host("bad").is_null());
  EXPECT_TRUE(host("dup").is_null());
}

TEST_F(ImportTest, ExplicitChoice) {
  ok("vault.create_host", {{"label", "stored"}, {"address", "web.example.com"}, {"identity", {{"username", "bob"}}}});
  struct Case {
    std::string name;
    ojson selected;
    int created, skipped, failed;
    std::vector<std::string> labels;
  } cases[] = {
      {"a chosen duplicate is created", {0}, 1, 0, 0, {"dup"}},
      {"a chosen invalid draft fails", {2, "3", 99, "x", nullptr}, 1, 0, 1, {"twin"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = hosts().size();
    ojson r = ok("import.commit", {{"content", config()}, {"selected", c.selected}});
    EXPECT_EQ(r["created"], c.created);
    EXPECT_EQ(r["skipped"], c.skipped);
    EXPECT_EQ(r["failed"], c.failed);
    EXPECT_EQ(hosts().size(), before + c.labels.size());
    for (auto& l : c.labels) EXPECT_TRUE(host(l).is_object()) << l;
  }
  EXPECT_EQ(ok("import.commit", {{"content", config()}, {"selected", {2}}})["failures"],
            (ojson{{{"alias", "bad"}, {"reason", "invalid_address"}}}));
}

TEST_F(ImportTest, EmptySelectionWritesNothingAndRunsNoSync) {
  ok("vault.create_host", {{"label", "seed"}, {"address", "seed.example"}});
  // The change's background sync is over once a sync of our own got the sync lock after it.
  ok("sync.pull");
  std::string before = store_bytes();
  si.cloud.clear_requests();
  ojson r = ok("import.commit", {{"content", config()}, {"selected", ojson::array()}});
  EXPECT_EQ(r, (ojson{{"created", 0}, {"skipped", 0}, {"failed", 0}, {"failures", ojson::array()},
                      {"sync", {{"synced", true}}}}));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(bulk_requests(), 0u);
  EXPECT_EQ(store_bytes(), before);
}

TEST_F(ImportTest, GroupIsCreatedOnceAndReused) {
  ojson a = ok("import.commit", {{"content", "Host a\n  HostName a.example\n"}, {"group", "  Importados "}});
  ojson b = ok("import.commit", {{"content", "Host b\n  HostName b.example\n"}, {"group", "Importados"}});
  EXPECT_EQ(a["created"], 1);
  EXPECT_EQ(b["created"], 1);
  ojson groups = list("group_set");
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0]["label"], "Importados");
  EXPECT_EQ(host("a")["group_id"], groups[0]["id"]);
  EXPECT_EQ(host("b")["group_id"], groups[0]["id"]);
  // A blank group name places the host at the root and creates no group.
  ok("import.commit", {{"content", "Host c\n  HostName c.example\n"}, {"group", "   "}});
  EXPECT_TRUE(host("c")["group_id"].is_null());
  EXPECT_EQ(list("group_set").size(), 1u);
}

TEST_F(ImportTest, TermiusGroupsTagsAndPasswords) {
  std::string csv = std::string("Groups,Label,Tags,Hostname/IP,Protocol,Port,Username,Password\n") +
                    "Prod,web,\"prod;web\",10.0.0.1,ssh,2222,ana," + SECRET_PASSWORD + "\n" +
                    "Prod,db,\"prod;Prod\",10.0.0.2,ssh,,," + SECRET_PASSWORD + "\n";
  ojson p = ok("import.preview", {{"source", "termius"}, {"content", csv}});
  ASSERT_EQ(p["hosts"].size(), 2u);
  EXPECT_EQ(p["hosts"][0]["has_password"], true);
  EXPECT_FALSE(p["hosts"][0].contains("password"));
  ojson c = ok("import.commit", {{"source", "termius"}, {"content", csv}, {"group", "Fora"}});
  EXPECT_EQ(c["created"], 2);
  EXPECT_EQ(c["failures"], (ojson{{{"alias", "db"}, {"reason", "no_username_for_password"}}}));
  // The draft's own group wins over the commit group; tags are reused across drafts, and a label
  // that differs only in letter case is a tag of its own.
  ojson groups = list("group_set"), tags = list("tag_set");
  std::map<std::string, ojson> gid, tid;
  for (auto& g : groups) gid[g["label"]] = g["id"];
  for (auto& t : tags) tid[t["label"]] = t["id"];
  EXPECT_EQ(gid.size(), 2u);
  EXPECT_EQ(tid.size(), 3u);
  ojson web = host("web"), db = host("db");
  EXPECT_EQ(web["group_id"], gid["Prod"]);
  EXPECT_EQ(db["group_id"], gid["Prod"]);
  EXPECT_EQ(web["tag_ids"], (ojson{tid["prod"], tid["web"]}));
  EXPECT_EQ(db["tag_ids"], (ojson{tid["prod"], tid["Prod"]}));
  EXPECT_EQ(web["port"], 2222);
  EXPECT_EQ(identity_of(web)["has_password"], true);
  EXPECT_TRUE(db["identity_id"].is_null());
  ojson revealed = si.ctl->result("vault.reveal_identity_password", {{"id", web["identity_id"]}});
  EXPECT_EQ(revealed["password"], SECRET_PASSWORD);
}

// A commit that wrote a group but created no host answers a pending sync and starts one in the
// background; only a commit that wrote nothing answers synced.
TEST_F(ImportTest, GroupWithoutHostsIsSyncedInTheBackground) {
  si.cloud.clear_requests();
  ojson r = ok("import.commit", {{"content", config()}, {"selected", ojson::array()}, {"group", "Vazio"}});
  EXPECT_EQ(r["created"], 0);
  EXPECT_EQ(r["sync"], (ojson{{"synced", false}, {"pending", true}}));
  EXPECT_EQ(list("group_set").size(), 1u);
  EXPECT_TRUE(qvtest::wait_until([&] { return bulk_requests() > 0; }, 10s));
}

// A commit that created hosts awaits one sync: the hosts have reached the cloud when it answers.
TEST_F(ImportTest, CreatedHostsAreSyncedBeforeTheAnswer) {
  si.cloud.clear_requests();
  ojson r = ok("import.commit", {{"content", "Host up\n  HostName up.example\n"}});
  EXPECT_EQ(r["created"], 1);
  EXPECT_EQ(r["sync"], (ojson{{"synced", true}}));
  size_t pushed = 0;
  for (auto& q : si.cloud.requests())
    if (q["method"] == "POST" && q["path"] == "/api/v3/terminal/bulk/") ++pushed;
  EXPECT_GE(pushed, 1u);
  // Offline, the commit still answers what it created, with the sync's error.
  si.cloud.refuse("/api/v3/terminal/bulk/", 503);
  r = ok("import.commit", {{"content", "Host down\n  HostName down.example\n"}});
  EXPECT_EQ(r["created"], 1);
  EXPECT_EQ(r["sync"]["synced"], false);
  EXPECT_TRUE(r["sync"].contains("error"));
}
