// Saving a host whose WireGuard configuration names many Endpoints: the names are resolved side by
// side, within one overall deadline and outside the store lock, so another save never waits for
// them; the configuration gets the answer it always got.
#include "app/egress.hpp"
#include "term/wg.hpp"
#include "vault/vault_fixture.hpp"

using namespace vaulttest;

namespace {

// Resolver: a name resolver that never answers until released, counting the calls in flight.
struct Resolver {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  size_t in_flight = 0, most_in_flight = 0, calls = 0;

  std::optional<std::vector<std::string>> resolve() {
    std::unique_lock lk(mu);
    ++calls;
    most_in_flight = std::max(most_in_flight, ++in_flight);
    cv.notify_all();
    cv.wait(lk, [&] { return released; });
    --in_flight;
    return std::nullopt;
  }
  void release() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
};

// drive: runs the event loop on this thread until done() holds or limit passes; whether it held.
template <class Done>
bool drive(Done done, std::chrono::seconds limit) {
  auto& loop = qv::loop();
  auto guard = boost::asio::make_work_guard(loop);
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (loop.stopped()) loop.restart();
    loop.run_one_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace

TEST(VaultWg, EndpointNamesResolveSideBySideOutsideTheStoreLock) {
  auto be = make_inproc_backend();
  auto resolver = std::make_shared<Resolver>();
  qv::egress::set_resolver([resolver](const std::string&) { return resolver->resolve(); });
  std::string wg = wg_text();
  for (int i = 0; i < 30; ++i) wg += "\n[Peer]\nPublicKey = cGVlcg==\nEndpoint = slow" + std::to_string(i) + ".example:51820\n";

  std::optional<ojson> slow, plain;
  auto send = [](std::optional<ojson>& into, const ojson& params) {
    ojson req = {{"id", 1}, {"method", "vault.create_host"}, {"params", params}};
    boost::asio::co_spawn(qv::loop(), qv::rpc::handle_rpc(req), [&into](std::exception_ptr e, ojson r) {
      into = e ? ojson("exception") : std::move(r);
    });
  };
  send(slow, {{"label", "behind many peers"}, {"address", "127.0.0.5"}, {"wg_config", wg}});
  ASSERT_TRUE(drive([&] {
    std::lock_guard lk(resolver->mu);
    return resolver->calls > 0;
  }, std::chrono::seconds(20)));
  // While its names do not answer, another save goes through.
  send(plain, {{"label", "plain"}, {"address", "127.0.0.6"}});
  bool plain_first = drive([&] { return plain.has_value(); }, std::chrono::seconds(20));
  EXPECT_TRUE(plain_first) << "a plain save waited for the Endpoint names of another";
  EXPECT_FALSE(slow.has_value()) << "the save with many names did not wait for them";
  if (plain_first) {
    EXPECT_TRUE(plain->contains("result")) << plain->dump();
  }
  // Then the deadline: names that never answered count as names that do not resolve here.
  bool ended = drive([&] { return slow.has_value(); }, std::chrono::seconds(30));
  if (!ended) resolver->release();
  ASSERT_TRUE(ended || drive([&] { return slow.has_value(); }, std::chrono::seconds(30)));
  EXPECT_TRUE(ended) << "no overall deadline";
  ASSERT_TRUE(slow->contains("result")) << slow->dump();
  EXPECT_EQ((*slow)["result"]["has_wg_config"], true);
  {
    std::lock_guard lk(resolver->mu);
    EXPECT_EQ(resolver->most_in_flight, qv::wg::MAX_PARALLEL_RESOLVES) << "names resolved one after another";
  }
  resolver->release();
  qv::egress::set_resolver({});
  drive([&] { return plain.has_value(); }, std::chrono::seconds(30));
}
