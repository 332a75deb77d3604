// SSH terminals through the real backend program against OpenSSH's sshd: trust on first use, then
// each way a shell can end gives its close code (exit, a killed shell, a lost server process,
// term.close).
#include "core/pyrules.hpp"
#include "harness/sshd.hpp"
#include "signed_in.hpp"

using namespace qvtest;
using namespace std::chrono_literals;

// All four shells use one stored host but a session each, so the way one ends cannot disturb the
// next. The order matters at the start: the first term.open must fail to supply the host_spec that
// the later ones send back as accepted.
TEST(SshTerminalBinary, OpenTypeAndEveryCloseCode) {
  SignedIn b;
  Sshd sshd;
  ojson host = b.ctl->result("vault.create_host", {{"label", "web"}, {"address", "127.0.0.1"}, {"port", sshd.port()},
                                                   {"identity", {{"username", sshd.user()}, {"password", sshd.password()}}}});
  // call() is used here because the error reply itself is needed.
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
  // $$ is the shell's own pid and SIGKILL cannot be caught, so the shell ends without an exit
  // status; that separates 4001 from the 4000 of a clean exit.
  ws2->send_text("kill -9 $$\n");
  EXPECT_EQ(inproc::read_to_close(*ws2), 4001);
  EXPECT_EQ(ws2->close_reason(), "session_ended");

  auto o3 = open();
  auto ws3 = inproc::attach(o3);
  ws3->send_text("echo al\"\"ive\n");
  // The shell must have answered before the server process is killed, or the test could hit a
  // session still starting up. The split word keeps the echoed input from matching.
  ASSERT_TRUE(inproc::read_until(*ws3, "alive", seen));
  sshd.kill_sessions();
  EXPECT_EQ(inproc::read_to_close(*ws3), 4002);
  EXPECT_EQ(ws3->close_reason(), "peer_lost");

  auto o4 = open();
  auto ws4 = inproc::attach(o4);
  ws4->send_text("echo re\"\"ady\n");
  ASSERT_TRUE(inproc::read_until(*ws4, "ready", seen));
  // send() returns only the request's id, so the channel can be read to its close first and the
  // reply collected afterwards.
  int64_t id = b.ctl->send("term.close", {{"session_id", o4["session_id"]}});
  EXPECT_EQ(inproc::read_to_close(*ws4), 1000);
  EXPECT_EQ(b.ctl->wait_reply(id)["result"], (ojson{{"closed", true}}));
}

// The backend's log tells each terminal's story without a secret: a refused attempt and its cause,
// the connect, the loss of the transport, the page's new attempt, the end and its cause.
TEST(SshTerminalBinary, LogTellsConnectLossReconnectionAndEnd) {
  SignedIn b;
  Sshd sshd;
  ojson host = b.ctl->result("vault.create_host", {{"label", "web"}, {"address", "127.0.0.1"}, {"port", sshd.port()},
                                                   {"identity", {{"username", sshd.user()}, {"password", sshd.password()}}}});
  const std::string name = "ssh host " + qv::str_of(host["id"]) + " (127.0.0.1:" + std::to_string(sshd.port()) + ")";
  auto first = b.ctl->call("term.open", {{"host_id", host["id"]}});
  ASSERT_EQ(first["error"]["code"], -32052) << first.dump();
  ojson accepted = {first["error"]["data"]["host_spec"]};
  auto open = [&] { return b.ctl->result("term.open", {{"host_id", host["id"]}, {"accepted_hosts", accepted}}); };
  std::string seen;

  auto o = open();
  auto ws = inproc::attach(o);
  ws->send_text("echo al\"\"ive\n");
  ASSERT_TRUE(inproc::read_until(*ws, "alive", seen));
  sshd.kill_sessions();
  EXPECT_EQ(inproc::read_to_close(*ws), 4002);
  auto again = open();  // the page's reconnection
  auto ws2 = inproc::attach(again);
  ws2->send_text("exit\n");
  EXPECT_EQ(inproc::read_to_close(*ws2), 4000);

  // Nothing listens on this port, so the attempt ends in a refusal and gives the log its last
  // line.
  uint16_t closed = free_port();
  ojson gone = b.ctl->result("vault.create_host", {{"label", "gone"}, {"address", "127.0.0.1"}, {"port", closed},
                                                   {"identity", {{"username", "u"}, {"password", "p"}}}});
  EXPECT_EQ(b.ctl->call("term.open", {{"host_id", gone["id"]}})["error"]["message"], "connection_refused");

  // Apart from the session id the two connected lines are identical; the ids tell the first
  // connection from the reconnection.
  const std::string o_sid = o["session_id"], again_sid = again["session_id"];
  // The entries are in the order of the steps above, beginning with the open that was refused for
  // its unknown host key. Other log lines may stand between them.
  const std::vector<std::string> story = {
      "Terminal " + name + ": conectando",
      "Terminal " + name + " não abriu: host_key_unknown (chave de host desconhecida em 127.0.0.1:" +
          std::to_string(sshd.port()) + ")",
      "Terminal " + name + " conectado (sessão " + o_sid + ")",
      "Terminal " + name + " perdeu a conexão (peer_lost); a página tenta reconectar",
      "Terminal " + name + " conectado (sessão " + again_sid + ")",
      "Terminal " + name + " encerrado: o shell saiu",
      "Terminal ssh host " + qv::str_of(gone["id"]) + " (127.0.0.1:" + std::to_string(closed) +
          ") não abriu: connection_refused (conexão recusada em 127.0.0.1:" + std::to_string(closed) + ")",
  };
  // The wait below refills this on each poll, so after a time-out it still holds the latest log
  // and the loop can report which line is missing.
  std::string log;
  // The end of a session is logged while its close frame is on its way: wait for the last lines.
  wait_until([&] { return (log = b.sc->stderr_text()).find(story.back()) != std::string::npos; }, 10s);
  // Each search starts after the previous match, so a line that exists only earlier in the log
  // counts as missing. When one is not found the position stays, and the remaining lines are still
  // checked.
  size_t at = 0;
  for (const auto& line : story) {
    size_t found = log.find(line, at);
    EXPECT_NE(found, std::string::npos) << "missing, or out of order: " << line << "\n" << log;
    if (found != std::string::npos) at = found + line.size();
  }
  // The password was sent when the host was created and used for two successful logins, so the log
  // covers the moments when it could have been written.
  EXPECT_EQ(log.find(sshd.password()), std::string::npos) << "the password in the log";
}
