// The cloud stand-in as `make run` starts it (demo account, state file under the build folder): the
// demo account, its salts and its synced vault survive a restart of the stand-in.
#include "sync/sync_env.hpp"

namespace synctest {
namespace {

const char* DEMO_EMAIL = "demo@quorvane.test";
const char* DEMO_PASSWORD = "demo-password-123";

ojson demo_account(CloudDouble& cloud) {
  for (auto& a : cloud.accounts())
    if (a["email"] == DEMO_EMAIL) return a;
  return nullptr;
}

TEST(Standin, DemoAccountAndItsVaultSurviveARestart) {
  TempDir state_dir("qvstandin-"), home_dir("qvstandin-home-");
  qvtest::CloudDoubleOptions opts;
  opts.demo = true;
  opts.state = (state_dir.path() / "cloud-standin.json").string();

  ojson first_account;
  ojson host;
  {
    CloudDouble cloud(opts);
    first_account = demo_account(cloud);
    ASSERT_TRUE(first_account.is_object());
    Device d(cloud, home_dir.path(), DEMO_EMAIL, DEMO_PASSWORD);
    host = d.ok("vault.create_host", {{"label", "kept across runs"}, {"address", "10.1.1.1"}});
    d.ok("sync.push");
    d.ok("sync.pull");
    d.sc->stop();
  }
  {
    CloudDouble cloud(opts);
    ojson again = demo_account(cloud);
    ASSERT_TRUE(again.is_object());
    for (const char* k : {"salt", "hmac_salt", "token", "password_hash"}) EXPECT_EQ(again[k], first_account[k]) << k;

    // The same home: the vault opens with the same key and the host is there, also after a pull.
    Device same(cloud, home_dir.path(), DEMO_EMAIL, DEMO_PASSWORD);
    EXPECT_FALSE(fs::exists(same.app_dir() / "storage.corrupt"));
    auto labels = [](Device& d) {
      std::vector<std::string> out;
      for (const ojson& h : d.ok("vault.list", {{"set_name", "host_set"}})) out.push_back(h["label"]);
      return out;
    };
    EXPECT_EQ(labels(same), std::vector<std::string>{"kept across runs"});
    same.ok("sync.pull");
    EXPECT_EQ(labels(same), std::vector<std::string>{"kept across runs"});
    same.sc->stop();

    // A fresh home pulls the host from the restarted stand-in.
    Device fresh(cloud, std::nullopt, DEMO_EMAIL, DEMO_PASSWORD);
    fresh.ok("sync.pull");
    EXPECT_EQ(labels(fresh), std::vector<std::string>{"kept across runs"});
  }
}

}  // namespace
}  // namespace synctest
