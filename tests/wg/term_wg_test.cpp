// term.open over WireGuard through the real backend and a real sshd, with the wireproxy stand-in
// first on the backend's search path and the backend's temporary folder watched.
#include <gtest/gtest.h>

#include <fstream>

#include "doubles/cloud_double.hpp"
#include "harness/sshd.hpp"
#include "wg_env.hpp"

using namespace wgtest;
using namespace std::chrono_literals;

namespace {

const char* SECRET = "dGVybS13Zy1zZWNyZXQta2V5";
const char* NAME = "sshd.wg.internal";  // known only on the far side of the tunnel

std::string wg_text(const std::string& extra = "") {
  return std::string("[Interface]\nPrivateKey = ") + SECRET + "=\nAddress = 10.77.0.2/32\n" + extra +
         "\n[Peer]\nPublicKey = cGVlci1wdWJsaWM=\nEndpoint = vpn.wg.invalid:51820\nAllowedIPs = 0.0.0.0/0\n";
}

ojson error_of(const ojson& reply) { return reply.contains("error") ? reply["error"] : ojson(nullptr); }

class TermWg : public ::testing::Test {
 protected:
  void start(const std::string& mode) {
    fake = std::make_unique<FakeWireproxy>(mode, std::vector<std::string>{std::string(NAME) + "=127.0.0.1"});
    SidecarOptions o;
    o.home = home.path();
    o.env["QUORVANE_API_BASE_URL"] = cloud.base_url();
    o.env["PATH"] = fake->path_env();
    o.env["TMPDIR"] = tmp.path().string();
    sc = std::make_unique<Sidecar>(o);
    ctl = std::make_unique<Control>(*sc);
    cloud.add_account({{"email", "wg@x.io"}, {"password", "wg-password"}, {"salt_bytes", 8}});
    ctl->result("auth.login", {{"email", "wg@x.io"}, {"password", "wg-password"}});
  }
  // host: a stored host reaching sshd by address, with the test user's password.
  ojson host(const std::string& address, const std::string& wg = "") {
    ojson p = {{"label", "h-" + address},
               {"address", address},
               {"port", sshd.port()},
               {"identity", {{"username", sshd.user()}, {"password", sshd.password()}}}};
    if (!wg.empty()) p["wg_config"] = wg;
    return ctl->result("vault.create_host", p);
  }
  ojson open(const ojson& h) { return ctl->call("term.open", {{"host_id", h["id"]}, {"accept_host_key", true}}); }
  void expect_unreachable(const ojson& reply, const std::string& what) {
    ojson err = error_of(reply);
    ASSERT_TRUE(err.is_object()) << what << ": " << reply.dump();
    EXPECT_EQ(err["code"], -32057) << what;
    EXPECT_EQ(err["message"], "host_unreachable") << what;
    EXPECT_FALSE(err.contains("data")) << what;
  }
  void expect_nothing_left(const std::string& what) {
    EXPECT_EQ(entries(tmp.path()), 0u) << what;
    for (const auto& s : fake->events("start")) EXPECT_FALSE(process_alive(s["pid"].get<int>())) << what;
  }

  Sshd sshd;
  CloudDouble cloud;
  TempDir home{"qvwghome-"};
  TempDir tmp{"qvwgtmp-"};
  std::unique_ptr<FakeWireproxy> fake;
  std::unique_ptr<Sidecar> sc;
  std::unique_ptr<Control> ctl;
};

TEST_F(TermWg, OwnConfigurationReachesSshdThroughTheTunnel) {
  start("serve");
  ojson h = host(NAME, wg_text());
  ojson r = open(h);
  ASSERT_TRUE(r.contains("result")) << r.dump();
  auto connects = fake->events("connect");
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0]["atyp"], 3);  // the name went to the proxy unresolved
  EXPECT_EQ(connects[0]["host"], NAME);
  EXPECT_EQ(connects[0]["port"], sshd.port());
  auto starts = fake->events("start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["conf_mode"], "0o600");
  EXPECT_EQ(starts[0]["dir_mode"], "0o700");
  EXPECT_EQ(starts[0]["sections"], ojson::parse(R"(["Interface", "Peer", "Socks5"])"));
  fs::path folder = fs::path(starts[0]["config_path"].get<std::string>()).parent_path();
  EXPECT_EQ(folder.parent_path(), tmp.path());
  int pid = starts[0]["pid"].get<int>();
  EXPECT_TRUE(process_alive(pid));

  // The session is live over the tunnel: a command's output comes back on the data channel.
  std::string sid = r["result"]["session_id"];
  WsClient ws(static_cast<uint16_t>(std::stoi(r["result"]["ws_url"].get<std::string>().substr(
      r["result"]["ws_url"].get<std::string>().rfind(':') + 1))));
  ws.send_text(ojson({{"session_id", sid}, {"ws_token", r["result"]["ws_token"]}}).dump());
  ws.send_binary("echo via-$((6*7))-tunnel\n");
  std::string seen;
  ASSERT_TRUE(wait_until(
      [&] {
        if (auto f = ws.read(200ms)) seen += f->data;
        return seen.find("via-42-tunnel") != std::string::npos;
      },
      15s))
      << seen;

  ws.close();  // the page leaves; its close handshake is not waited for below
  ctl->result("term.close", {{"session_id", sid}});
  // The tunnel stops after the answer: its process ends, then its folder goes.
  EXPECT_TRUE(wait_until([&] { return !process_alive(pid); }, 10s));
  EXPECT_TRUE(wait_until([&] { return !fs::exists(folder); }, 10s));
  expect_nothing_left("teardown");
  EXPECT_EQ(sc->stderr_text().find(SECRET), std::string::npos);
}

TEST_F(TermWg, DefaultConfigurationWhenEnabledAndNotExcluded) {
  start("serve");
  ojson h = host("127.0.0.1");
  ctl->result("settings.set_wg_default", {{"config", wg_text()}});

  // Stored but not enabled: direct.
  ojson r = open(h);
  ASSERT_TRUE(r.contains("result")) << r.dump();
  ctl->result("term.close", {{"session_id", r["result"]["session_id"]}});
  EXPECT_TRUE(fake->events("start").empty());

  // Enabled: through the default tunnel.
  ctl->result("settings.set", {{"prefs", {{"connection", {{"wg_default_enabled", true}}}}}});
  r = open(h);
  ASSERT_TRUE(r.contains("result")) << r.dump();
  ASSERT_EQ(fake->events("connect").size(), 1u);
  EXPECT_EQ(fake->events("connect")[0]["host"], "127.0.0.1");
  ctl->result("term.close", {{"session_id", r["result"]["session_id"]}});
  expect_nothing_left("after the default tunnel");

  // Excluded: direct again.
  ctl->result("settings.set", {{"prefs", {{"connection", {{"wg_default_exclude", {h["id"]}}}}}}});
  r = open(h);
  ASSERT_TRUE(r.contains("result")) << r.dump();
  ctl->result("term.close", {{"session_id", r["result"]["session_id"]}});
  EXPECT_EQ(fake->events("start").size(), 1u);

  // The host's own configuration wins over the exclusion.
  ojson own = host(NAME, wg_text());
  r = open(own);
  ASSERT_TRUE(r.contains("result")) << r.dump();
  EXPECT_EQ(fake->events("connect").back()["host"], NAME);
  ctl->result("term.close", {{"session_id", r["result"]["session_id"]}});
}

TEST_F(TermWg, UnusableDefaultFailsWithoutDialling) {
  start("serve");
  ojson h = host("127.0.0.1");  // would connect if dialled directly
  ctl->result("settings.set", {{"prefs", {{"connection", {{"wg_default_enabled", true}}}}}});
  fs::path file = sc->app_dir() / "wg_default.enc";
  std::ofstream(file) << "not a sealed blob";
  expect_unreachable(open(h), "undecryptable default");
  fs::remove(file);
  fs::create_directories(file / "x");
  expect_unreachable(open(h), "unreadable default");
  EXPECT_TRUE(fake->events("start").empty());
  fs::remove_all(file);
  // No default at all: direct.
  ojson r = open(h);
  ASSERT_TRUE(r.contains("result")) << r.dump();
}

TEST_F(TermWg, MissingProgramAnswersBeforeAnyPasswordIsAskedAndTheLogSaysWhy) {
  start("serve");
  ctl.reset();
  sc.reset();
  // The same backend without the program anywhere it looks (search path, ~/go/bin, its own folder).
  SidecarOptions o;
  o.home = home.path();
  o.env["QUORVANE_API_BASE_URL"] = cloud.base_url();
  o.env["PATH"] = "/usr/bin:/bin";
  o.env["TMPDIR"] = tmp.path().string();
  sc = std::make_unique<Sidecar>(o);
  ctl = std::make_unique<Control>(*sc);
  ctl->result("auth.login", {{"email", "wg@x.io"}, {"password", "wg-password"}});
  // A host without a saved password: a tunnel that cannot start is told before the password prompt.
  ojson h = ctl->result("vault.create_host", {{"label", "no-pw"}, {"address", NAME}, {"port", sshd.port()},
                                              {"identity", {{"username", sshd.user()}}}, {"wg_config", wg_text()}});
  expect_unreachable(open(h), "no program");
  EXPECT_NE(sc->stderr_text().find("não abriu: túnel WireGuard: binário wireproxy não encontrado"), std::string::npos)
      << sc->stderr_text();
  expect_nothing_left("no program");
  EXPECT_TRUE(fake->events("start").empty());
}

TEST_F(TermWg, FailedTunnelsAnswerHostUnreachable) {
  // mode, and what the backend's log says of the cause
  const std::pair<std::string, std::string> modes[] = {
      {"exit", "WG userspace encerrou antes de abrir o SOCKS5"},
      {"refuse", "não abriu: host_unreachable (túnel WireGuard: destino inalcançável pelo túnel WireGuard"},
      {"no-listen", "WG userspace sem listener SOCKS5"},
  };
  for (const auto& [mode, cause] : modes) {
    start(mode);
    ojson h = host(NAME, wg_text());
    expect_unreachable(open(h), mode);
    EXPECT_NE(sc->stderr_text().find(cause), std::string::npos) << mode << "\n" << sc->stderr_text();
    expect_nothing_left(mode);
    EXPECT_EQ(fake->events("start").size(), 1u) << mode;
    if (mode == "exit") {
      // The child's standard error is logged scrubbed: the line naming the key never appears.
      EXPECT_NE(sc->stderr_text().find("<linha omitida (possível segredo)>"), std::string::npos);
      EXPECT_EQ(sc->stderr_text().find("c2VjcmV0"), std::string::npos);
    }
    EXPECT_EQ(sc->stderr_text().find(SECRET), std::string::npos) << mode;
    ctl.reset();
    sc.reset();
  }
}

}  // namespace
