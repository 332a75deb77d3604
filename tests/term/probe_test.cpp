// Reachability probes: the gate, the item rules and the outcomes against loopback peers.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "harness/inproc.hpp"
#include "harness/loopback.hpp"
#include "rpc/probe.hpp"

using namespace qvtest;
using namespace qvtest::inproc;
using namespace std::chrono_literals;

namespace {

// Listener: a loopback listener; silent() fills its backlog so that further connects hang.
struct Listener : LoopbackListener {
  // These sockets hold the places in the backlog and must stay open as long as the listener has to
  // look silent.
  std::vector<int> fillers;
  using LoopbackListener::LoopbackListener;
  // Nobody accepts these connections, so they stay queued; four are more than a listener with
  // backlog 0 takes. The sockets are non-blocking because a connect beyond the full queue would
  // otherwise hang here, and its result is ignored for the same reason.
  void silent() {
    for (int i = 0; i < 4; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers.push_back(c);
    }
    // The pause lets the kernel finish the queued handshakes before a test relies on the backlog
    // being full.
    std::this_thread::sleep_for(100ms);
  }
  ~Listener() {
    for (int c : fillers) ::close(c);
  }
};

}  // namespace

// A missing, null, zero or empty port means 22, yet "22" and 22.0 are refused. The id must be an
// integer, negative ones included; the address must be a non-empty string without whitespace or
// NUL.
TEST(Probe, ItemRules) {
  struct Case {
    ojson item;
    bool counts;
    int port;
  };
  // One byte over the limit: 255 is accepted in the table below, 256 is not.
  std::string long_name(256, 'a');
  std::vector<Case> cases = {
      {{{"id", 1}, {"address", "h"}}, true, 22},
      {{{"id", 1}, {"address", "h"}, {"port", nullptr}}, true, 22},
      {{{"id", 1}, {"address", "h"}, {"port", 0}}, true, 22},
      {{{"id", 1}, {"address", "h"}, {"port", ""}}, true, 22},
      {{{"id", -7}, {"address", "h"}, {"port", 2222}}, true, 2222},
      {{{"id", 1}, {"address", std::string(255, 'a')}, {"port", 65535}}, true, 65535},
      {{{"id", 1}, {"address", "çã"}}, true, 22},
      {{{"id", "5"}, {"address", "h"}}, false, 0},
      {{{"id", 1.5}, {"address", "h"}}, false, 0},
      {{{"id", true}, {"address", "h"}}, false, 0},
      {{{"address", "h"}}, false, 0},
      {{{"id", 1}, {"address", ""}}, false, 0},
      {{{"id", 1}, {"address", long_name}}, false, 0},
      {{{"id", 1}, {"address", "a b"}}, false, 0},
      {{{"id", 1}, {"address", "a\tb"}}, false, 0},
      {{{"id", 1}, {"address", "a\nb"}}, false, 0},
      {{{"id", 1}, {"address", std::string("a\0b", 3)}}, false, 0},
      {{{"id", 1}, {"address", 5}}, false, 0},
      {{{"id", 1}, {"address", "h"}, {"port", 70000}}, false, 0},
      {{{"id", 1}, {"address", "h"}, {"port", -1}}, false, 0},
      {{{"id", 1}, {"address", "h"}, {"port", "22"}}, false, 0},
      {{{"id", 1}, {"address", "h"}, {"port", 22.0}}, false, 0},
      {ojson::array({1, "h"}), false, 0},
      {"h", false, 0},
  };
  for (auto& c : cases) {
    auto it = qv::rpc::probe::sanitize_item(c.item);
    EXPECT_EQ(bool(it), c.counts) << c.item.dump();
    // Both conditions are needed: after a mismatch in either direction there is no port worth
    // comparing, and an empty result must not be dereferenced.
    if (it && c.counts) EXPECT_EQ(it->port, c.port) << c.item.dump();
  }
}

// The same unknown method is refused as not_authenticated when signed out and as -32601 when
// signed in, so the sign-in check comes before the method lookup.
TEST(Probe, GateAndParameters) {
  sign_out();
  for (std::string m : {"probe.hosts", "probe.other"})
    EXPECT_EQ(rpc(m, {{"hosts", ojson::array()}})["error"], (ojson{{"code", -32000}, {"message", "not_authenticated"}}));
  sign_in();
  EXPECT_EQ(rpc("probe.other")["error"]["code"], -32601);
  for (ojson p : {ojson::object(), ojson{{"hosts", ojson::object()}}, ojson{{"hosts", "x"}}})
    EXPECT_EQ(rpc("probe.hosts", p)["error"],
              (ojson{{"code", -32602}, {"message", "validation_error"}, {"data", {{"field", "hosts"}}}}))
        << p.dump();
  // An empty list is valid and gives an empty object, not null or an error.
  EXPECT_EQ(rpc("probe.hosts", {{"hosts", ojson::array()}})["result"], (ojson{{"results", ojson::object()}}));
}

TEST(Probe, Outcomes) {
  sign_in();
  // No test code accepts on open_port: the kernel completes the handshake from the backlog, which
  // is enough for a probe to succeed.
  Listener open_port, silent(0);
  silent.silent();
  uint16_t closed = free_port();
  ojson hosts = ojson::array();
  hosts.push_back({{"id", 1}, {"address", "127.0.0.1"}, {"port", open_port.port}});
  hosts.push_back({{"id", 2}, {"address", "127.0.0.1"}, {"port", closed}});
  hosts.push_back({{"id", 3}, {"address", "localhost"}, {"port", open_port.port}});
  // It points at the closed port on purpose: if the later item won, "1" would turn false.
  hosts.push_back({{"id", 1}, {"address", "127.0.0.1"}, {"port", closed}});  // repeated id: ignored
  // A string id fails the item rules, so the reply has no "4" at all rather than a false one.
  hosts.push_back({{"id", "4"}, {"address", "127.0.0.1"}, {"port", open_port.port}});
  auto t0 = std::chrono::steady_clock::now();
  auto r = rpc("probe.hosts", {{"hosts", hosts}});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);  // a refusal is false at once
  EXPECT_EQ(r["result"], (ojson{{"results", {{"1", true}, {"2", false}, {"3", true}}}}));
  // A listener that never answers is false after the time limit.
  t0 = std::chrono::steady_clock::now();
  r = rpc("probe.hosts", {{"hosts", {{{"id", 9}, {"address", "127.0.0.1"}, {"port", silent.port}}}}});
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r["result"], (ojson{{"results", {{"9", false}}}}));
  // The limit is about 2 s; the lower bound shows that the probe really waited, the upper one
  // leaves room for a busy machine.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 3500ms);
}

TEST(Probe, OnlyTheFirst256ItemsAtMost32AtOnce) {
  sign_in();
  Listener silent(0);
  silent.silent();
  ojson hosts = ojson::array();
  // Ids run from 0 to 299, so the first 256 are 0 to 255 and "256" is the first one dropped.
  for (int i = 0; i < 300; ++i) hosts.push_back({{"id", i}, {"address", "127.0.0.1"}, {"port", silent.port}});
  auto t0 = std::chrono::steady_clock::now();
  auto r = rpc("probe.hosts", {{"hosts", hosts}});
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r["result"]["results"].size(), 256u);
  EXPECT_FALSE(r["result"]["results"].contains("256"));
  // 256 silent hosts, 32 at a time, 2 s each: eight rounds (not one, not 256).
  EXPECT_GE(took, 14s);
  // Eight rounds come to about 16 s, while one host at a time would need 512 s and break this
  // bound.
  EXPECT_LT(took, 60s);
}
