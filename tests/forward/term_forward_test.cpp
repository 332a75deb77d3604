// Forwarding rules started with an SSH terminal through term.open of the real backend: statuses in
// rule order, bytes both ways, a failing rule that leaves the terminal open, and term.close freeing
// the local port and the server's listener at once.
#include <gtest/gtest.h>

#include "exec/exec_env.hpp"
#include "forward/forward_util.hpp"

using namespace fwtest;
using namespace std::chrono_literals;

TEST(TermForward, RulesStartWithTheTerminalAndStopWithIt) {
  qvtest::Sshd d;
  qvtest::EchoServer echo;
  exectest::ExecEnv env;
  env.trust(d);
  ojson h = env.host(d, "fw");
  Busy busy;
  int lport = qvtest::free_port(), rport = qvtest::free_port();
  auto add = [&](const std::string& type, const std::string& label, int local, int remote, const std::string& bind) {
    env.ok("vault.create_pfrule", {{"host_id", h["id"]}, {"pf_type", type}, {"label", label}, {"bound_address", bind},
                                   {"hostname", "127.0.0.1"}, {"local_port", local}, {"remote_port", remote}});
  };
  add("L", "local", lport, echo.port(), "127.0.0.1");
  add("L", "taken", busy.port, echo.port(), "");
  add("R", "remote", echo.port(), rport, "");

  ojson opened = env.ok("term.open", {{"host_id", h["id"]}});
  ASSERT_TRUE(opened.contains("session_id")) << opened.dump();
  EXPECT_EQ(opened["forwards"], ojson::parse(R"([{"label":"local","type":"L","ok":true,"error":null},
                                                  {"label":"taken","type":"L","ok":false,"error":"bind_in_use"},
                                                  {"label":"remote","type":"R","ok":true,"error":null}])"));
  EXPECT_TRUE(echo_roundtrip(lport, 4u << 20)) << "local rule";
  EXPECT_TRUE(echo_roundtrip(rport, 4u << 20)) << "remote rule";

  env.ok("term.close", {{"session_id", opened["session_id"]}});
  EXPECT_FALSE(listening(lport)) << "local port still open after term.close";
  EXPECT_FALSE(listening(rport)) << "server still listens after term.close";
}
