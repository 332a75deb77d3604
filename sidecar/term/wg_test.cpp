#include "term/wg.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <nlohmann/json.hpp>
#include "core/files.hpp"
#include "harness/sidecar.hpp"
#include "ssh/ssh_util.hpp"
#include "wg/wg_env.hpp"

#include <gtest/gtest.h>

#include <map>

#include "app/egress.hpp"

namespace qv::term::wg {
namespace {

// Supplies fixed DNS answers, so that verdicts on names do not depend on the network. A name
// outside the map gives no answer, which is how "inner.corp" stands for one that does not resolve
// here.
class WgValidateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    egress::set_resolver([](const std::string& host) -> std::optional<std::vector<std::string>> {
      // "lo.example" lists a public address before the loopback one, so a check that judged only
      // the first address would wrongly accept it. "lan.example" is private, which the policy
      // allows.
      static const std::map<std::string, std::vector<std::string>> names = {
          {"vpn.example", {"93.184.216.34"}},
          {"lan.example", {"10.9.8.7"}},
          {"lo.example", {"93.184.216.34", "127.0.0.1"}},
      };
      auto it = names.find(host);
      if (it == names.end()) return std::nullopt;
      return it->second;
    });
  }
  // The resolver is shared by the whole process; without this the stub would go on answering in
  // later tests.
  void TearDown() override { egress::set_resolver({}); }
};

// The check's message, or "ok".
std::string check(const std::string& text) {
  // Only WgError becomes text; any other exception escapes and fails the test that called.
  try {
    validate_wg_quick(text);
    return "ok";
  } catch (const WgError& e) {
    return e.what();
  }
}

// The endpoint lines come straight after AllowedIPs and so belong to [Peer]; extra follows them
// and may open further sections. Both must bring their own line ends, since none are added here.
std::string conf(const std::string& endpoint_lines, const std::string& extra = "") {
  return "[Interface]\nPrivateKey = c2GalnU3NWaqaO4vc4SimjZvlD2mgWMxRrWlUqn5IWL=\nAddress = 10.200.0.2/32\n\n"
         "[Peer]\nPublicKey = cHVibGljLWtleS1ub3QtcmVhbC1idXQtMzItYnl0ZXM=\nAllowedIPs = 10.200.0.0/24\n" +
         endpoint_lines + extra;
}

// Ends at the open parenthesis: each case appends the reason and the closing one, as in REFUSED +
// "wg_blocked_ip)".
const std::string REFUSED = "Endpoint WG recusado pela política de egress (";
const std::string NO_HOST = "Endpoint do [Peer] sem host válido";
const std::string BAD_SECTION = "config WG com seção não permitida (apenas [Interface] e [Peer])";

TEST_F(WgValidateTest, ShapeTable) {
  struct Case {
    std::string name, text, want;
  };
  // Exact messages are compared, so the table also fixes which complaint is given. With two peers
  // each endpoint counts: a good or unresolvable first one does not excuse a loopback or multicast
  // second. Section headers match in any letter case and may carry a comment, but "[Peer]
  // [Socks5]" is refused, since a second section must not slip in behind a permitted one.
  const Case cases[] = {
      {"well formed", conf("Endpoint = vpn.example:51820\n"), "ok"},
      {"empty", "", "config WG vazia"},
      {"blanks", " \n\t\n ", "config WG vazia"},
      {"no sections", "PrivateKey = x\nEndpoint = vpn.example:1\n", "config WG sem [Interface]/[Peer]"},
      {"no peer", "[Interface]\nPrivateKey = x\nEndpoint = vpn.example:1\n", "config WG sem [Interface]/[Peer]"},
      {"no interface", "[Peer]\nPrivateKey = x\nEndpoint = vpn.example:1\n", "config WG sem [Interface]/[Peer]"},
      {"no private key", "[Interface]\nAddress = 10.0.0.2/32\n[Peer]\nEndpoint = vpn.example:1\n",
       "config WG sem PrivateKey"},
      {"no endpoint", conf(""), "config WG sem Endpoint no [Peer]"},
      {"endpoint only in a comment", conf("# Endpoint = vpn.example:1\n"), NO_HOST},
      {"empty endpoint", conf("Endpoint =\n"), NO_HOST},
      {"endpoint of a bare port", conf("Endpoint = :51820\n"), NO_HOST},
      {"unclosed bracket", conf("Endpoint = [2606:2800::1:51820\n"), NO_HOST},
      {"bracketed IPv6 public", conf("Endpoint = [2606:2800:220:1::1]:51820\n"), "ok"},
      {"bracketed IPv6 loopback", conf("Endpoint = [::1]:51820\n"), REFUSED + "wg_blocked_host)"},
      {"bracketed IPv6 link-local", conf("Endpoint = [fe80::1]:51820\n"), REFUSED + "wg_blocked_ip)"},
      {"name without port", conf("endpoint=vpn.example\n"), "ok"},
      {"loopback address", conf("Endpoint = 127.0.0.1:51820\n"), REFUSED + "wg_blocked_ip)"},
      {"private address", conf("Endpoint = 10.0.0.1:51820\n"), "ok"},
      {"private name", conf("Endpoint = lan.example:51820\n"), "ok"},
      {"localhost in capitals", conf("Endpoint = LOCALHOST.:51820\n"), REFUSED + "wg_blocked_host)"},
      {"name resolving to loopback", conf("Endpoint = lo.example:51820\n"), REFUSED + "wg_blocked_resolved_ip)"},
      {"unresolvable name is deferred", conf("Endpoint = inner.corp:51820\n"), "ok"},
      {"upper-case headers", "[INTERFACE]\nPRIVATEKEY = x\n[PEER]\nENDPOINT = vpn.example:51820\n", "ok"},
      {"mixed-case headers", "[interface]\nPrivateKey = x\n[pEER]\nEndpoint = vpn.example:51820\n", "ok"},
      {"two peers, both good",
       conf("Endpoint = vpn.example:51820\n", "\n[Peer]\nPublicKey = y\nEndpoint = 10.1.1.1:51820\n"), "ok"},
      {"two peers, second on loopback",
       conf("Endpoint = vpn.example:51820\n", "\n[Peer]\nPublicKey = y\nEndpoint = 127.0.0.1:51820\n"),
       REFUSED + "wg_blocked_ip)"},
      {"two peers, second without host",
       conf("Endpoint = vpn.example:51820\n", "\n[Peer]\nPublicKey = y\nEndpoint = \n"), NO_HOST},
      {"two peers, first unresolvable, second on multicast",
       conf("Endpoint = inner.corp:51820\n", "\n[Peer]\nPublicKey = y\nEndpoint = 224.0.0.1:51820\n"),
       REFUSED + "wg_blocked_ip)"},
      {"socks listener section",
       conf("Endpoint = vpn.example:51820\n", "\n[Socks5]\nBindAddress = 0.0.0.0:1080\n"), BAD_SECTION},
      {"http listener in lower case",
       conf("Endpoint = vpn.example:51820\n", "\n[http]\nBindAddress = 0.0.0.0:8080\n"), BAD_SECTION},
      {"tunnel section", conf("Endpoint = vpn.example:51820\n", "\n  [TCPServerTunnel]\nListenPort = 22\n"),
       BAD_SECTION},
      {"header with trailing text", conf("Endpoint = vpn.example:51820\n", "[Peer] [Socks5]\n"), BAD_SECTION},
      {"unclosed header", conf("Endpoint = vpn.example:51820\n", "[Socks5\n"), BAD_SECTION},
      {"header with a comment", conf("Endpoint = vpn.example:51820\n", "[Peer] # backup\nEndpoint = vpn.example:1\n"),
       "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.text), c.want) << c.name;
}

TEST_F(WgValidateTest, SizeLimitCountsUtf8Bytes) {
  // The text ends in an open comment, so the filler adds size without changing what the
  // configuration says.
  std::string base = conf("Endpoint = vpn.example:51820\n") + "# ";
  // Brings the total to exactly MAX_CONFIG_BYTES, the largest size accepted; the next check adds
  // one byte and is refused.
  std::string fill(qv::wg::MAX_CONFIG_BYTES - base.size(), 'x');
  EXPECT_EQ(check(base + fill), "ok");
  EXPECT_EQ(check(base + fill + "x"), "config WG grande demais");
  // Two bytes per "é": one character over the byte limit counts as two bytes.
  std::string wide = base + std::string(qv::wg::MAX_CONFIG_BYTES - base.size() - 1, 'x') + "é";
  // The filler stops one byte short and the last letter takes two, giving MAX_CONFIG_BYTES + 1
  // bytes in only MAX_CONFIG_BYTES characters; a limit counted in characters would let it pass.
  EXPECT_EQ(check(wide), "config WG grande demais");
}

// Endpoint hosts are judged side by side within one deadline: a name that never answers counts as
// one that does not resolve here (the check passes it), and the first refused host in the text
// decides, however fast each answer came. The resolver below answers for "lo.example" at once and
// never, until released, for a name beginning with "slow".
TEST(WgEndpointCheck, NamesSideBySideWithinOneDeadline) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
  };
  // Shared ownership, because a lookup may still be waiting on the gate after the check that began
  // it has given up at its deadline.
  auto gate = std::make_shared<Gate>();
  egress::set_resolver([gate](const std::string& host) -> std::optional<std::vector<std::string>> {
    if (host.rfind("slow", 0) == 0) {
      std::unique_lock lk(gate->mu);
      // The predicate makes a release that came before the wait count too, so a late lookup does
      // not hang.
      gate->cv.wait(lk, [&] { return gate->released; });
      return std::nullopt;
    }
    if (host == "lo.example") return std::vector<std::string>{"93.184.216.34", "127.0.0.1"};
    return std::nullopt;
  });
  // Opens the gate for good: waiting lookups end, and later slow names return at once without an
  // answer.
  auto release = [gate] {
    std::lock_guard lk(gate->mu);
    gate->released = true;
    gate->cv.notify_all();
  };
  // Puts several Endpoint lines under a single [Peer], in the order given, which is the order that
  // decides between two refusals.
  auto endpoints = [](std::initializer_list<std::string> hosts) {
    std::string lines;
    for (const auto& h : hosts) lines += "Endpoint = " + h + ":51820\n";
    return conf(lines);
  };
  std::string many_slow;
  // Forty names that all hang must still fit in the one deadline given to the check.
  for (int i = 0; i < 40; ++i) many_slow += "Endpoint = slow" + std::to_string(i) + ".example:51820\n";
  struct Case {
    std::string name, text, want;
  } cases[] = {
      {"only names that never answer", conf(many_slow), "ok"},
      {"never answers, then loopback", endpoints({"slow-a.example", "127.0.0.1"}), REFUSED + "wg_blocked_ip)"},
      {"never answers, then a name of loopback", endpoints({"slow-b.example", "lo.example"}), REFUSED + "wg_blocked_resolved_ip)"},
      {"first refused in the text wins", endpoints({"lo.example", "224.0.0.1"}), REFUSED + "wg_blocked_resolved_ip)"},
      {"the same name twice", endpoints({"lo.example", "LO.example", "lo.example"}), REFUSED + "wg_blocked_resolved_ip)"},
  };
  for (const auto& c : cases) {
    std::string got;
    // Runs on its own thread so that a check that hangs can be noticed and released instead of
    // blocking the whole test run.
    auto run = std::async(std::launch::async, [&] {
      try {
        // The deadline is 0.3 s, while the wait below allows 30 s, so a slow machine does not
        // cause a false failure.
        validate_wg_quick(c.text, 0.3);
        got = "ok";
      } catch (const WgError& e) {
        got = e.what();
      }
    });
    bool ended = run.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(ended) << c.name << ": no overall deadline";
    if (!ended) release();  // lets the check end, so that the test does
    // got is written by the other thread, so it may be read only after this wait.
    run.wait();
    if (ended) {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
  // Frees the lookups still held by the gate before the stub resolver is taken away.
  release();
  egress::set_resolver({});
}

TEST_F(WgValidateTest, MessagesNeverCarryTheConfiguration) {
  std::string secret = "PrivateKey = SECRET-KEY-MATERIAL";
  // Breaks two rules at once, a loopback endpoint and a forbidden section. Whichever is reported,
  // the message must hold neither the key nor the address.
  std::string text = "[Interface]\n" + secret + "\n[Peer]\nEndpoint = 127.0.0.1:1\n[Socks5]\n";
  std::string msg = check(text);
  EXPECT_NE(msg, "ok");
  EXPECT_EQ(msg.find("SECRET"), std::string::npos);
  EXPECT_EQ(msg.find("127.0.0.1"), std::string::npos);
}

}  // namespace
}  // namespace qv::term::wg

// Tunnels through the wireproxy stand-in (tests/doubles/wireproxy_standin).

namespace qv::term::wg {
namespace {

namespace fs = std::filesystem;

// Takes over fd and closes it. Shutting down the sending side tells the echo server that the
// message is complete; the loop then reads until the other end closes, so a reply that arrives in
// pieces is still gathered whole.
std::string roundtrip(int fd, const std::string& msg) {
  ::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// Points TMPDIR at a folder of its own, so that tmp_entries counts only what the tunnels of this
// test leave there.
class WgTunnelTest : public WgValidateTest {
 protected:
  void SetUp() override {
    WgValidateTest::SetUp();
    // Unset and empty are both saved as empty, and TearDown restores both by unsetting the
    // variable.
    old_tmp_ = ::getenv("TMPDIR") ? ::getenv("TMPDIR") : "";
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    if (old_tmp_.empty())
      ::unsetenv("TMPDIR");
    else
      ::setenv("TMPDIR", old_tmp_.c_str(), 1);
    WgValidateTest::TearDown();
  }
  // standin: the stand-in's command in the given mode (all of them record into one file).
  std::vector<std::string> standin(const std::string& mode = "serve") {
    // The returned path lies inside the fake's own folder, so the fake is kept in fakes_ until the
    // fixture ends.
    fakes_.push_back(std::make_unique<wgtest::FakeWireproxy>(mode, std::vector<std::string>{"echo.wg.internal=127.0.0.1"}));
    return {(fakes_.back()->bin() / "wireproxy").string()};
  }
  std::vector<qvtest::ojson> events(const std::string& kind) {
    std::vector<qvtest::ojson> out;
    for (const auto& f : fakes_)
      for (auto& e : f->events(kind)) out.push_back(e);
    return out;
  }
  size_t tmp_entries() { return wgtest::entries(tmp_.path()); }
  qvtest::TempDir tmp_{"qvwgtmp-"};
  std::vector<std::unique_ptr<wgtest::FakeWireproxy>> fakes_;
  std::string old_tmp_;
};

// Follows one tunnel from start to a second stop, checking the files, the traffic, the credentials
// and the clean-up in turn.
TEST_F(WgTunnelTest, CarriesNamesUnresolvedAndCleansUp) {
  qvtest::EchoServer echo;
  WgTunnel t(standin());
  EXPECT_FALSE(t.port());
  t.start(conf("Endpoint = vpn.example:51820\n") + "\n\n\n");
  ASSERT_TRUE(t.port());
  ASSERT_TRUE(t.folder());
  // Copied while the tunnel is up, because folder() is empty after stop and the path is needed to
  // prove the removal.
  fs::path folder = *t.folder();
  EXPECT_EQ(folder.parent_path(), tmp_.path());
  EXPECT_EQ(folder.filename().string().rfind("quorvane-wg-", 0), 0u);
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(folder / "wp.conf").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  std::string written = read_file(folder / "wp.conf").value_or("");
  // The configuration started with three extra line ends, yet exactly one blank line is expected
  // before [Socks5]: trailing blanks are trimmed before the listener section is added.
  std::string prefix = conf("Endpoint = vpn.example:51820\n") + "\n[Socks5]\nBindAddress = 127.0.0.1:" +
                       std::to_string(*t.port()) + "\nUsername = ";
  EXPECT_EQ(written.substr(0, prefix.size()), prefix);
  EXPECT_NE(written.find("\nPassword = "), std::string::npos);

  EXPECT_EQ(roundtrip(t.dial("echo.wg.internal", echo.port()), "hi"), "hi");
  auto connects = events("connect");
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0]["atyp"], 3);  // a name, resolved by the proxy
  EXPECT_EQ(connects[0]["host"], "echo.wg.internal");
  EXPECT_EQ(connects[0]["port"], echo.port());
  EXPECT_EQ(roundtrip(t.dial("127.0.0.1", echo.port()), "v4"), "v4");
  // An IPv4 literal travels as SOCKS5 address type 1, not as a name.
  EXPECT_EQ(events("connect").back()["atyp"], 1);

  // The listener takes only this tunnel's credentials.
  EXPECT_THROW(::close(socks5_connect(*t.port(), "someone", "guess", "echo.wg.internal", echo.port(), 2.0)),
               std::runtime_error);
  auto auths = events("auth");
  ASSERT_FALSE(auths.empty());
  EXPECT_FALSE(auths.back()["ok"]);

  // Read before stop, since the process id is needed afterwards to see that the child is gone.
  pid_t pid = t.pid();
  EXPECT_TRUE(wgtest::process_alive(pid));
  t.stop();
  EXPECT_FALSE(wgtest::process_alive(pid));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(t.port());
  t.stop();
  try {
    t.dial("echo.wg.internal", echo.port());
    ADD_FAILURE() << "dial after stop";
  } catch (const WgError& e) {
    EXPECT_STREQ(e.what(), "túnel WG não está ativo");
  }
  EXPECT_EQ(tmp_entries(), 0u);
}

// Covers failures before the launch, at the launch and while waiting for the listener, each with
// its own command or configuration.
TEST_F(WgTunnelTest, FailedStartsLeaveNothing) {
  struct Case {
    std::string name;
    std::vector<std::string> command;
    std::string config;
    std::string want;
  };
  const Case cases[] = {
      {"exits at once", standin("exit"), conf("Endpoint = vpn.example:1\n"), "túnel WireGuard não subiu"},
      {"never listens", standin("no-listen"), conf("Endpoint = vpn.example:1\n"), "túnel WireGuard não subiu"},
      {"mode from the configuration", standin(""), conf("Endpoint = vpn.example:1\n", "# standin-mode: exit\n"),
       "túnel WireGuard não subiu"},
      {"program cannot start", {"/nonexistent/wireproxy"}, conf("Endpoint = vpn.example:1\n"),
       "falha ao iniciar o WG userspace"},
      {"extra section refused before start", standin(),
       conf("Endpoint = vpn.example:1\n", "[Socks5]\nBindAddress = 0.0.0.0:1080\n"),
       "config WG com seção não permitida (apenas [Interface] e [Peer])"},
  };
  for (const auto& c : cases) {
    // A wait of 1.5 s instead of the default 15 keeps the case that never listens short.
    WgTunnel t(c.command, 1.5);
    try {
      t.start(c.config);
      ADD_FAILURE() << c.name << ": started";
    } catch (const WgError& e) {
      EXPECT_EQ(std::string(e.what()), c.want) << c.name;
    }
    // The tunnel object is still alive here, so these checks prove that start itself cleaned up,
    // not the destructor.
    EXPECT_FALSE(t.port()) << c.name;
    EXPECT_FALSE(t.folder()) << c.name;
    EXPECT_EQ(t.pid(), -1) << c.name;
    EXPECT_EQ(tmp_entries(), 0u) << c.name;
  }
  // Every stand-in that started has ended.
  for (const auto& s : events("start")) EXPECT_FALSE(wgtest::process_alive(s["pid"].get<int>())) << s.dump();
}

// A refusal by the proxy concerns one destination only: dial throws, while the port and the child
// stay available for another attempt.
TEST_F(WgTunnelTest, RefusedDestinationKeepsTheTunnel) {
  WgTunnel t(standin("refuse"));
  t.start(conf("Endpoint = vpn.example:51820\n"));
  try {
    t.dial("echo.wg.internal", 22, 3.0);
    ADD_FAILURE() << "dial succeeded";
  } catch (const WgError& e) {
    EXPECT_STREQ(e.what(), "destino inalcançável pelo túnel WireGuard");
  }
  EXPECT_TRUE(t.port());
  EXPECT_TRUE(wgtest::process_alive(t.pid()));
}

TEST(WgScrub, TailTable) {
  struct Case {
    std::string in, want;
  };
  const std::string H = "<linha omitida (possível segredo)>";
  // Matching is deliberately broad: "monkey" is hidden because it contains "key", and
  // "PresharedKey x" without an equals sign. A hidden line still takes its place, so the order and
  // number of lines are kept. Of ten lines the first two are dropped, leaving 3 to 10.
  const Case cases[] = {
      {"", ""},
      {"  one line \n\n", "one line"},
      {"a\nPrivateKey = abc\nb", "a\n" + H + "\nb"},
      {"PresharedKey x\nPSK=y\nmonkey\nok", H + "\n" + H + "\n" + H + "\nok"},
      {"1\n2\n3\n4\n5\n6\n7\n8\n9\n10", "3\n4\n5\n6\n7\n8\n9\n10"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrubbed_tail(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace qv::term::wg
