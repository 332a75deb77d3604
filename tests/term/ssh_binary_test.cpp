// SSH terminals through the real backend program against OpenSSH's sshd: trust on first use, then
// each way a shell can end gives its close code (exit, a killed shell, a lost server process,
// term.close).
#include "harness/sshd.hpp"
#include "signed_in.hpp"

using namespace qvtest;
using namespace std::chrono_literals;

TEST(SshTerminalBinary, OpenTypeAndEveryCloseCode) {
  SignedIn b;
  Sshd sshd;
  ojson host = b.ctl->result("vault.create_host", {{"label", "web"}, {"address", "127.0.0.1"}, {"port", sshd.port()},
                                                   {"identity", {{"username", sshd.user()}, {"password", sshd.password()}}}});
  auto first = b.ctl->call("term.open", {{"host_id", host["id"]}});
  ASSERT_EQ(first["error"]["code"], -32052) << first.dump();
  ojson accepted = {first["error"]["data"]["host_spec"]};
  auto open = [&] { return b.ctl->result("term.open", {{"host_id", host["id"]}, {"accepted_hosts", accepted}}); };
  std::string seen;

  auto o = open();
  auto ws = inproc::attach(o);
  ws->send_text("echo \"T=$TERM\"\n");
  EXPECT_TRUE(inproc::read_until(*ws, "T=xterm-256color", seen)) << seen;
  ws->send_text("exit\n");
  EXPECT_EQ(inproc::read_to_close(*ws), 4000);
  EXPECT_EQ(ws->close_reason(), "");

  auto o2 = open();
  auto ws2 = inproc::attach(o2);
  ws2->send_text("kill -9 $$\n");
  EXPECT_EQ(inproc::read_to_close(*ws2), 4001);
  EXPECT_EQ(ws2->close_reason(), "session_ended");

  auto o3 = open();
  auto ws3 = inproc::attach(o3);
  ws3->send_text("echo al\"\"ive\n");
  ASSERT_TRUE(inproc::read_until(*ws3, "alive", seen));
  sshd.kill_sessions();
  EXPECT_EQ(inproc::read_to_close(*ws3), 4002);
  EXPECT_EQ(ws3->close_reason(), "peer_lost");

  auto o4 = open();
  auto ws4 = inproc::attach(o4);
  ws4->send_text("echo re\"\"ady\n");
  ASSERT_TRUE(inproc::read_until(*ws4, "ready", seen));
  int64_t id = b.ctl->send("term.close", {{"session_id", o4["session_id"]}});
  EXPECT_EQ(inproc::read_to_close(*ws4), 1000);
  EXPECT_EQ(b.ctl->wait_reply(id)["result"], (ojson{{"closed", true}}));
}
