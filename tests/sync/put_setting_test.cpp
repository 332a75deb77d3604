// put_setting of the sync's API controller against the cloud double: the account settings stored in
// the configuration go out as one PUT to the settings endpoint, the reply is stored, and a refused
// or incomplete reply changes nothing.
#include <gtest/gtest.h>

#include <cstdlib>

#include "cloud/controllers.hpp"
#include "core/crypto/rncryptor.hpp"
#include "core/exceptions.hpp"
#include "core/settings.hpp"
#include "doubles/cloud_double.hpp"
#include "harness/sidecar.hpp"

namespace {

using qvtest::CloudDouble;
using ojson = nlohmann::ordered_json;

struct PutSettingTest : ::testing::Test {
  CloudDouble cloud;
  qvtest::TempDir dir{"qv-put-setting-"};
  std::unique_ptr<qv::Config> cfg;
  qv::cloud::WriteGate gate;
  std::shared_ptr<const qv::RNCryptor> cipher =
      std::make_shared<const qv::RNCryptor>("account pw", std::string("saltsalt"), std::string("hmachmac"));

  void SetUp() override {
    ojson acc = cloud.add_account({{"email", "settings@x.io"}, {"password", "Settings-Pw-42"}});
    ::setenv("QUORVANE_API_BASE_URL", cloud.base_url().c_str(), 1);
    cfg = std::make_unique<qv::Config>(qv::AppCommand{dir.path()});
    cfg->set("User", "username", "settings@x.io");
    cfg->set("User", "apikey", acc["token"].get<std::string>());
    cfg->set("Settings", "synchronize_key", "no");
    cfg->set("Settings", "agent_forwarding", "yes");
    cfg->write();
    cloud.clear_requests();
  }

  // stored: the two settings as the configuration file holds them now.
  std::pair<std::string, std::string> stored() {
    qv::Config fresh{qv::AppCommand{dir.path()}};
    return {fresh.get_safe("Settings", "synchronize_key").value_or("?"),
            fresh.get_safe("Settings", "agent_forwarding").value_or("?")};
  }
};

TEST_F(PutSettingTest, SendsTheStoredSettingsAndStoresTheReply) {
  qv::cloud::ApiController api(*cfg, cipher, gate);
  api.put_setting();
  ojson reqs = cloud.requests();
  ASSERT_EQ(reqs.size(), 1u) << reqs.dump();
  EXPECT_EQ(reqs[0]["method"], "PUT");
  EXPECT_EQ(reqs[0]["path"], "/api/v2/setting/mobile/");
  EXPECT_EQ(ojson::parse(reqs[0]["body"].get<std::string>()),
            (ojson{{"synchronize_key", false}, {"agent_forwarding", true}}));
  EXPECT_EQ(reqs[0]["headers"]["Authorization"].get<std::string>().rfind("ApiKey settings@x.io:", 0), 0u);
  // The double now holds what was sent.
  EXPECT_EQ(cloud.synced("settings@x.io")["settings"], (ojson{{"synchronize_key", false}, {"agent_forwarding", true}}));
  EXPECT_EQ(stored(), std::make_pair(std::string("no"), std::string("yes")));

  // Whatever the server answers (202 as well as 200) is what the configuration keeps.
  cloud.script({{"method", "PUT"}, {"path", "/api/v2/setting/mobile/"}, {"status", 202},
                {"body", R"({"synchronize_key": 1, "agent_forwarding": false})"}});
  api.put_setting();
  EXPECT_EQ(stored(), std::make_pair(std::string("yes"), std::string("no")));
}

TEST_F(PutSettingTest, RefusedOrIncompleteReplyChangesNothing) {
  qv::cloud::ApiController api(*cfg, cipher, gate);
  struct Case {
    std::string what;
    int status;
    std::string body;
  } cases[] = {
      {"refused", 400, R"({"detail": "no"})"},
      {"created is not an answer of this endpoint", 201, R"({"synchronize_key": true, "agent_forwarding": true})"},
      {"a setting missing", 200, R"({"synchronize_key": true})"},
      {"not an object", 200, R"([true, true])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cloud.script({{"method", "PUT"}, {"path", "/api/v2/setting/mobile/"}, {"status", c.status}, {"body", c.body}});
    EXPECT_ANY_THROW(api.put_setting());
    EXPECT_EQ(stored(), std::make_pair(std::string("no"), std::string("yes")));
  }
  EXPECT_EQ(cloud.requests().size(), std::size(cases));
}

}  // namespace
