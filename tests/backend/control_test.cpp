// The backend program's start-up and control channel, driven through the real binary.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "harness/paths.hpp"
#include "harness/sidecar.hpp"

using namespace qvtest;
using namespace std::chrono_literals;

// The pattern is anchored at both ends, so key order, the space after each colon and the 64
// lower-case hex digits of the token are all pinned; a harness that reads the port and token from
// this line depends on that shape.
TEST(Startup, ReadyLineIsExact) {
  Sidecar sc;
  std::regex re(R"(^\{"port": [0-9]{1,5}, "token": "[0-9a-f]{64}"\}$)");
  EXPECT_TRUE(std::regex_match(sc.ready_line(), re)) << sc.ready_line();
  struct stat st{};
  ASSERT_EQ(::stat(sc.app_dir().c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions: owner only, nothing
  // for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Startup, TokenGate) {
  Sidecar sc;
  // These cover a wrong value, a wrong type, a missing key, text that is not JSON, and JSON that
  // is not an object. All must end in the same close, so the client cannot tell which check
  // failed.
  for (std::string first : {std::string(R"({"token": "wrong"})"), std::string(R"({"token": 123})"),
                            std::string(R"({"other": 1})"), std::string("not json"), std::string("[1]")}) {
    // Each case needs its own connection, because the refusal closes it.
    WsClient ws(sc.port());
    ws.send_text(first);
    EXPECT_FALSE(ws.read(5s)) << first;
    EXPECT_EQ(ws.close_code(), 1008) << first;
    EXPECT_EQ(ws.close_reason(), "Unauthorized") << first;
  }
  // Extra members beside the right token are ignored.
  WsClient ok(sc.port());
  ok.send_text(ojson{{"x", 1}, {"token", sc.token()}}.dump());
  auto f = ok.read(5s);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->data, R"({"event": "connected"})");
  // Checked last, when the log already covers five refusals and one admission.
  EXPECT_EQ(sc.stderr_text().find(sc.token()), std::string::npos) << "token leaked into the log";
}

TEST(Startup, LateTokenRefused) {
  Sidecar sc;
  WsClient ws(sc.port());
  auto t0 = std::chrono::steady_clock::now();
  auto f = ws.read(8s);
  EXPECT_FALSE(f);
  EXPECT_EQ(ws.close_code(), 1008);
  auto waited = std::chrono::steady_clock::now() - t0;
  // The clock starts only after the client has connected, slightly later than the backend may
  // start counting, so the lower bound sits 100 ms under five seconds. The read waits 8 s, longer
  // than the 7 s upper bound, so a late close is still seen and measured.
  EXPECT_GE(waited, 4900ms);
  EXPECT_LT(waited, 7s);
}

TEST(Control, TwoConnectionsSameToken) {
  Sidecar sc;
  Control a(sc), b(sc);
  EXPECT_EQ(a.result("health.ping"), "pong");
  EXPECT_EQ(b.result("health.ping"), "pong");
}

TEST(Control, RouterCases) {
  Sidecar sc;
  Control c(sc);
  // In order: no dot, an empty namespace, one segment too many, an unknown namespace, and an
  // unknown method in a namespace. The last entry shows that the same connection still answers a
  // good name.
  for (auto [m, found] : std::vector<std::pair<std::string, bool>>{
           {"health", false}, {".ping", false}, {"health.ping.x", false}, {"nosuch.ping", false},
           {"vault.nosuch", false}, {"health.ping", true}}) {
    auto r = c.call(m);
    if (found) {
      EXPECT_EQ(r["result"], "pong") << m;
    } else {
      EXPECT_EQ(r["error"], (ojson{{"code", -32601}, {"message", "Method not found"}})) << m;
    }
  }
  // id echoed unchanged; absent id gives null; params null or [] are fine.
  c.ws().send_text(R"({"id": {"k": [1]}, "method": "health.ping", "params": []})");
  auto f = c.ws().read(5s);
  ASSERT_TRUE(f);
  // Comparing the raw text, not parsed JSON, also fixes the member order and the spacing of the
  // reply.
  EXPECT_EQ(f->data, R"({"id": {"k": [1]}, "result": "pong"})");
  c.ws().send_text(R"({"method": "health.ping", "params": null})");
  f = c.ws().read(5s);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->data, R"({"id": null, "result": "pong"})");
}

TEST(Control, ParseErrorAndSilentFrames) {
  Sidecar sc;
  Control c(sc);
  c.ws().send_text("{not json");
  auto f = c.ws().read(5s);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->data, R"({"id": null, "error": {"code": -32700, "message": "Parse error"}})");
  // An array and a numeric method get no reply; the next request is still answered.
  c.ws().send_text("[1, 2]");
  c.ws().send_text(R"({"id": 5, "method": 12})");
  c.ws().send_text(R"({"id": 6, "method": "health.ping"})");
  // Had either silent frame been answered, this read would return that reply instead of the one
  // for id 6.
  f = c.ws().read(5s);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->data, R"({"id": 6, "result": "pong"})");
  EXPECT_NE(sc.stderr_text().find("falha ao responder RPC"), std::string::npos);
}

// Deeply nested JSON in any frame is refused like text that is not JSON, and the backend lives on.
TEST(Control, DeeplyNestedFramesAreRefused) {
  Sidecar sc;
  // deep(n) is n arrays inside one another: deep(2) gives [[]].
  auto deep = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  // The first message nests the token itself; the second carries the right token and puts the
  // nesting in an extra member, so a valid token does not excuse the depth.
  for (std::string first : {R"({"token": )" + deep(100000) + "}", R"({"token": ")" + sc.token() + R"(", "x": )" +
                                                                       deep(65) + "}"}) {
    WsClient ws(sc.port());
    ws.send_text(first);
    EXPECT_FALSE(ws.read(5s)) << first.size();
    EXPECT_EQ(ws.close_code(), 1008) << first.size();
  }
  Control c(sc);
  // The last frame marks the limit: the outer object and params are two levels, and deep(63)
  // brings the total to 65, which is refused. With deep(62) below, the total is 64 and the frame
  // is answered.
  for (std::string frame : {R"({"id": )" + deep(100000) + R"(, "method": "health.ping"})",
                            R"({"id": 1, "method": "health.ping", "params": )" + deep(100000) + "}",
                            R"({"id": 1, "method": "health.ping", "params": {"a": )" + deep(63) + "}}"}) {
    c.ws().send_text(frame);
    auto f = c.ws().read(5s);
    ASSERT_TRUE(f) << frame.size();
    // The id is null although two of the frames carry id 1, since nothing is taken from a frame
    // that fails to parse. The connection stays open, so the loop reuses it.
    EXPECT_EQ(f->data, R"({"id": null, "error": {"code": -32700, "message": "Parse error"}})") << frame.size();
  }
  // The deepest frame allowed is answered.
  c.ws().send_text(R"({"id": 2, "method": "health.ping", "params": {"a": )" + deep(62) + "}}");
  auto f = c.ws().read(5s);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->data, R"({"id": 2, "result": "pong"})");
  EXPECT_EQ(Control(sc).result("health.ping"), "pong");
}

TEST(Startup, DotenvNeverOverrides) {
  TempDir home;
  std::filesystem::create_directories(home.path() / ".quorvane");
  {
    std::ofstream env(home.path() / ".quorvane" / ".env");
    env << "QUORVANE_LOG_LEVEL=DEBUG\n# comment\nnoequals\n  QV_A = \"x y\"\nQV_B='x y'\n";
  }
  SidecarOptions o;
  o.home = home.path();
  // An empty value still counts as set, so the DEBUG in the .env file must not replace it.
  o.env["QUORVANE_LOG_LEVEL"] = "";
  Sidecar sc(o);
  // At INFO, no DEBUG record may appear; the .env line could not lower the level.
  Control c(sc);
  c.call("health.ping");
  // Stopping first means the log is complete before it is searched for something that must be
  // absent.
  sc.stop();
  EXPECT_EQ(sc.stderr_text().find("[DEBUG]"), std::string::npos);
}

TEST(Startup, LogLineFormatAndFile) {
  Sidecar sc;
  {
    WsClient ws(sc.port());
    ws.send_text("{}");
    ws.read(5s);
  }
  // The log text is polled, because the client can see its connection end before the line has been
  // captured.
  ASSERT_TRUE(wait_until([&] { return sc.stderr_text().find("token inválido") != std::string::npos; }, 5s));
  std::regex re(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[WARNING\] quorvane\.sidecar: Conexão recusada — token inválido ou ausente \(fail-closed §5\)$)");
  bool found = false;
  std::istringstream in(sc.stderr_text());
  // One whole line has to match; other log lines around it are allowed.
  for (std::string line; std::getline(in, line);) found |= std::regex_match(line, re);
  EXPECT_TRUE(found) << sc.stderr_text();
  auto log = sc.app_dir() / "logs" / "sidecar.log";
  struct stat st{};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Control, ManyRequestsEachAnsweredOnce) {
  Sidecar sc;
  Control c(sc);
  std::vector<int64_t> ids;
  // All 200 requests go out before any reply is awaited, and replies are then picked by id, so
  // their order does not matter.
  for (int i = 0; i < 200; ++i) ids.push_back(c.send("health.ping", ojson::object()));
  for (auto id : ids) EXPECT_EQ(c.wait_reply(id)["result"], "pong");
}

TEST(Startup, SelfcheckWg) {
  TempDir bin;
  auto write_tool = [&](const std::string& body) {
    auto p = bin.path() / "wireproxy";
    // The temporary stream closes at the end of this statement, before the script is made
    // executable and run; a file still open for writing could not be executed.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  };
  TempDir home;
  std::map<std::string, std::string> env{{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"}};
  auto r = run_program({harness::sidecar_bin(), "--selfcheck-wg"}, env);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "wg-selfcheck SKIP: wireproxy não está no bundle\n");

  // From here the script's folder comes first on PATH; later runs keep this environment and only
  // rewrite the script.
  env["PATH"] = bin.path().string() + ":/usr/bin:/bin";
  write_tool("echo 'wireproxy, version v1.0.9'; echo second");
  r = run_program({harness::sidecar_bin(), "--selfcheck-wg"}, env);
  EXPECT_EQ(r.status, 0);
  // Only the first line of the tool's output is reported; "second" is dropped.
  EXPECT_EQ(r.out, "wg-selfcheck OK: " + (bin.path() / "wireproxy").string() + " (wireproxy, version v1.0.9)\n");

  write_tool("echo oops >&2; exit 4");
  r = run_program({harness::sidecar_bin(), "--selfcheck-wg"}, env);
  // The tool's own exit code, 4, appears only in the message; the self-check itself exits with 2.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "wg-selfcheck FAIL: wireproxy --version saiu com 4\n");

  write_tool("echo '  only-stderr  ' >&2");
  r = run_program({harness::sidecar_bin(), "--selfcheck-wg"}, env);
  EXPECT_EQ(r.status, 0);
  // With nothing on standard output, the version text comes from standard error, trimmed of its
  // surrounding spaces.
  EXPECT_NE(r.out.find("(only-stderr)"), std::string::npos) << r.out;
}

TEST(Startup, StopsOnSigterm) {
  Sidecar sc;
  Control c(sc);
  EXPECT_EQ(sc.stop(5s), 0);
}

TEST(Control, SlowRequestDoesNotHoldBackPing) {
  // A cloud API that accepts the connection and never answers keeps auth.login waiting on a
  // worker thread; a later ping on the same connection must be answered first.
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port. Accept is never called: the kernel completes the
  // connection from the listen queue, so the backend connects and then waits for a reply.
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  SidecarOptions o;
  o.env["QUORVANE_API_BASE_URL"] = "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/api/";
  Sidecar sc(o);
  Control c(sc);
  int64_t slow = c.send("auth.login", {{"email", "a@b.io"}, {"password", "x"}});
  // The ping must be sent after the sign-in; only then does its reply arriving first show that the
  // waiting request does not block the channel.
  int64_t ping = c.send("health.ping", ojson::object());
  auto f = c.ws().read(5s);
  ASSERT_TRUE(f) << "no reply while the sign-in waits";
  auto j = ojson::parse(f->data);
  EXPECT_EQ(j["id"], ping);
  EXPECT_EQ(j["result"], "pong");
  EXPECT_NE(j["id"], slow);
  // The backend still stops at once, although a worker thread waits on the silent peer.
  EXPECT_EQ(sc.stop(3s), 0);
}
