// Closing terminals holds nothing else up: while an SSH terminal with a forwarding rule and a local
// shell that ignores the hang-up signal are being closed, another terminal keeps echoing and
// health.ping keeps answering at once.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <future>

#include "core/crypto/rncryptor.hpp"
#include "harness/inproc.hpp"
#include "term/registry.hpp"
#include "term/server.hpp"
#include "ssh/ssh_util.hpp"

using namespace qvtest;
using namespace qvtest::inproc;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The longest health.ping may take while terminals close, beyond twice the machine's own delay: the
// event loop is never held. The closes wait 1.5 s and more for the stubborn shell, so a loop held by
// them shows far above this. The machine's own delay (a ping took 97 ms beside a compile on two
// cores, 105 ms beside the sanitizer stages on eight) is measured and left out: the slowest ping
// before the closes, and how late a thread of the test that only sleeps woke up while they ran.
constexpr auto PING_MARGIN = 100ms;
constexpr auto SLEEPER_NAP = 20ms;

ojson ok(const std::string& method, const ojson& params) {
  auto r = rpc(method, params);
  EXPECT_TRUE(r.contains("result")) << method << ": " << r.dump();
  return r["result"];
}

}  // namespace

TEST(TerminalTeardown, ClosingTerminalsHoldsNothingElseUp) {
  sign_in(true);
  Sshd sshd;
  EchoServer echo;
  ojson host = ok("vault.create_host", {{"label", "fw"}, {"address", "127.0.0.1"}, {"port", sshd.port()},
                                        {"identity", {{"username", sshd.user()}, {"password", sshd.password()}}}});
  int lport = free_port();
  ok("vault.create_pfrule", {{"host_id", host["id"]}, {"pf_type", "L"}, {"label", "echo"}, {"bound_address", ""},
                             {"hostname", "127.0.0.1"}, {"local_port", lport}, {"remote_port", echo.port()}});
  auto first = rpc("term.open", {{"host_id", host["id"]}});
  ASSERT_EQ(first["error"]["code"], -32052) << first.dump();
  ojson ssh = ok("term.open", {{"host_id", host["id"]}, {"accepted_hosts", {first["error"]["data"]["host_spec"]}}});
  ASSERT_EQ(ssh["forwards"][0]["ok"], true) << ssh.dump();
  // A live forwarded connection: its echo comes back through the SSH connection.
  int fwd = dial_loopback(lport);
  ASSERT_GE(fwd, 0) << "the forwarding rule does not listen";
  timeval tv{5, 0};
  ::setsockopt(fwd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char b = 0;
  ASSERT_EQ(::send(fwd, "x", 1, MSG_NOSIGNAL), 1);
  ASSERT_EQ(::recv(fwd, &b, 1, 0), 1);
  ASSERT_EQ(b, 'x');

  // A local shell that ignores the hang-up and never reads its terminal again (it becomes a sleep
  // that keeps the disposition): its close waits the whole hang-up time.
  ojson stubborn = ok("term.open_local", ojson::object());
  auto sws = attach(stubborn);
  int stubborn_pid = shell_pid(*sws);
  ASSERT_GT(stubborn_pid, 0);
  std::string seen;
  sws->send_text("trap '' HUP; echo tr\"\"apped; exec sleep 60\n");
  ASSERT_TRUE(read_until(*sws, "trapped", seen)) << seen;

  // The terminal that must keep answering.
  ojson other = ok("term.open_local", ojson::object());
  auto ows = attach(other);
  std::string oseen;
  ows->send_text("echo rea\"\"dy\n");
  ASSERT_TRUE(read_until(*ows, "ready", oseen)) << oseen;

  Clock::duration quiet_worst{};
  for (int i = 0; i < 20; ++i) {
    auto t0 = Clock::now();
    EXPECT_TRUE(rpc("health.ping").contains("result"));
    quiet_worst = std::max(quiet_worst, Clock::now() - t0);
    std::this_thread::sleep_for(20ms);
  }

  // The machine's reference while the closes run: how late a sleeping thread wakes up.
  std::atomic<bool> closing{true};
  auto sleeper_late = std::async(std::launch::async, [&] {
    Clock::duration worst{};
    while (closing) {
      auto t0 = Clock::now();
      std::this_thread::sleep_for(SLEEPER_NAP);
      worst = std::max(worst, Clock::now() - t0 - SLEEPER_NAP);
    }
    return worst;
  });
  auto started = Clock::now();
  auto close_ssh = rpc_async("term.close", {{"session_id", ssh["session_id"]}});
  auto close_stubborn = rpc_async("term.close", {{"session_id", stubborn["session_id"]}});
  auto stubborn_end = std::async(std::launch::async, [&] { return read_to_close(*sws, 10s); });

  int rounds = 0;
  std::vector<Clock::duration> pings;
  while (close_stubborn.wait_for(0s) != std::future_status::ready && Clock::now() - started < 10s) {
    auto t0 = Clock::now();
    auto pong = rpc("health.ping");
    pings.push_back(Clock::now() - t0);
    EXPECT_TRUE(pong.contains("result")) << pong.dump();
    std::string marker = "tick-" + std::to_string(rounds++);
    oseen.clear();
    ows->send_text("echo " + marker.substr(0, 3) + "\"\"" + marker.substr(3) + "\n");
    EXPECT_TRUE(read_until(*ows, marker, oseen, 1s)) << "the other terminal stopped answering at round " << rounds;
    std::this_thread::sleep_for(20ms);
  }
  auto closed_after = Clock::now() - started;
  closing = false;
  auto machine_late = sleeper_late.get();
  EXPECT_TRUE(close_ssh.get().contains("result"));
  EXPECT_TRUE(close_stubborn.get().contains("result"));
  EXPECT_EQ(stubborn_end.get(), 1000);

  // The close really waited for the stubborn shell, and the loop answered all along.
  EXPECT_GE(closed_after, 1500ms) << "the shell did not ignore the hang-up";
  EXPECT_GE(rounds, 10);
  auto slowest = pings.empty() ? Clock::duration::max() : *std::max_element(pings.begin(), pings.end());
  using std::chrono::duration_cast, std::chrono::milliseconds;
  EXPECT_LT(slowest, PING_MARGIN + 2 * std::max(quiet_worst, machine_late))
      << "health.ping took " << duration_cast<milliseconds>(slowest).count() << " ms (before the closes: "
      << duration_cast<milliseconds>(quiet_worst).count() << " ms; a sleeping thread woke up to "
      << duration_cast<milliseconds>(machine_late).count() << " ms late meanwhile)";

  // Both closes did their work: the forward's port is free and the SSH session is gone.
  EXPECT_LE(::recv(fwd, &b, 1, 0), 0) << "the forwarded connection outlived its terminal";
  ::close(fwd);
  int again = dial_loopback(lport);
  EXPECT_LT(again, 0) << "the forwarding rule still listens";
  if (again >= 0) ::close(again);
  EXPECT_EQ(session_count(), 1u);

  ows->send_text("exit\n");
  EXPECT_EQ(read_to_close(*ows), 4000);
  ::kill(stubborn_pid, SIGKILL);
}

// At the program's end every terminal closes at once: shells that ignore the hang-up each wait out
// the close's hang-up time side by side, so the whole teardown takes about one such wait, well
// within the desktop program's stop time.
TEST(TerminalTeardown, AllSessionsCloseSideBySide) {
  constexpr int SHELLS = 4;  // one after another they would take SHELLS hang-up waits (2 s each)
  sign_in(true);
  std::vector<std::unique_ptr<WsClient>> clients;
  std::vector<int> pids;
  for (int i = 0; i < SHELLS; ++i) {
    ojson opened = ok("term.open_local", ojson::object());
    clients.push_back(attach(opened));
    int pid = shell_pid(*clients.back());
    ASSERT_GT(pid, 0);
    pids.push_back(pid);
    std::string seen;
    clients.back()->send_text("trap '' HUP; echo tr\"\"apped; exec sleep 60\n");
    ASSERT_TRUE(read_until(*clients.back(), "trapped", seen)) << seen;
  }
  size_t before = session_count();
  auto started = Clock::now();
  await_on_loop([]() -> qv::awaitable<void> { co_await qv::term::teardown_all(); });
  auto took = Clock::now() - started;
  EXPECT_EQ(session_count(), 0u) << before << " sessions before";
  EXPECT_GE(took, 1500ms) << "the shells did not ignore the hang-up";
  EXPECT_LT(took, 4000ms) << "teardown took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                          << " ms for " << SHELLS << " stubborn shells";
  for (auto& c : clients) EXPECT_EQ(read_to_close(*c), 1000);
  for (int pid : pids) ::kill(pid, SIGKILL);
}
