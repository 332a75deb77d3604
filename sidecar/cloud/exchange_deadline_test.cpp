// A sync step holds the store lock from its load to its flush, with its exchange with the cloud in
// between. Against a server that sends its headers and then trickles, the exchange ends at its
// deadline, so a vault save waiting for the store waits no longer than that.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "cloud/controllers.hpp"
#include "core/crypto/rncryptor.hpp"
#include "cloud/api.hpp"
#include "core/settings.hpp"
#include "core/storage.hpp"
#include "doubles/raw_http.hpp"
#include "harness/sidecar.hpp"

namespace qv::cloud {
namespace {

using namespace std::chrono_literals;

TEST(SyncExchange, SlowCloudHoldsTheStoreNoLongerThanTheDeadline) {
  qvtest::RawHttpServer server([&](int fd, const std::string&) { qvtest::trickle(fd, server, 100000, 2, 1s, 60s); });
  ::setenv("QUORVANE_API_BASE_URL", server.url("/api/").c_str(), 1);
  api::testing::set_deadline(1500ms);
  qvtest::TempDir dir;
  Config cfg{AppCommand{dir.path()}};
  cfg.set("User", "username", "u@x.io");
  cfg.set("User", "apikey", "token");
  cfg.write();
  WriteGate gate;
  auto cipher = std::make_shared<const RNCryptor>("account pw", std::string("saltsalt"), std::string("hmachmac"));

  std::atomic<bool> holding{false};
  std::optional<api::TransportKind> failed;
  std::thread step([&] {
    std::lock_guard unit(STORE_LOCK);
    holding = true;
    try {
      ApiController api(cfg, cipher, gate);
      api.get_settings();
    } catch (const api::TransportError& e) {
      failed = e.kind;
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the step failed otherwise: " << e.what();
    }
  });
  while (!holding) std::this_thread::sleep_for(10ms);
  auto start = std::chrono::steady_clock::now();
  { std::lock_guard save(STORE_LOCK); }  // a vault save waiting for the store
  auto waited = std::chrono::steady_clock::now() - start;
  step.join();
  api::testing::set_deadline(0ms);
  ::unsetenv("QUORVANE_API_BASE_URL");

  EXPECT_EQ(failed, api::TransportKind::Timeout);
  EXPECT_EQ(server.hits(), 1);
  EXPECT_LT(waited, 10s) << "the save waited for the whole trickle";
}

}  // namespace
}  // namespace qv::cloud
