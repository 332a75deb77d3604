// Telnet terminals against busybox telnetd on a loopback port with a scripted login program.
#include <fstream>

#include <sys/stat.h>

#include <boost/asio/ip/tcp.hpp>

#include "core/spawn.hpp"
#include "harness/inproc.hpp"

using namespace qvtest;
using namespace qvtest::inproc;
using namespace std::chrono_literals;

namespace {

// Telnetd: busybox telnetd in the foreground; its login program asks for a user and a password and
// starts a shell for alice/s3cret, otherwise says so and ends.
class Telnetd {
 public:
  // Each try picks a port, starts telnetd there and waits up to 3 s for it to accept a connection,
  // so a finished constructor means that clients can connect at once.
  Telnetd() : dir_("qvtelnetd-") {
    login_ = dir_.path() / "login.sh";
    // The stream is a temporary that is closed at the end of this statement, so the whole script
    // is on disk before it is made executable and telnetd starts it. The doubled backslashes leave
    // the escapes for the shell's printf to expand.
    std::ofstream(login_) << "#!/bin/sh\n"
                             "printf 'Debian GNU/Linux\\r\\n\\r\\nbox login: '\n"
                             "read u\n"
                             "printf 'Password: '\n"
                             "stty -echo; read p; stty echo; echo\n"
                             "if [ \"$u\" = alice ] && [ \"$p\" = s3cret ]; then\n"
                             "  echo \"WELCOME $u\"; export PS1='$ '; exec /bin/sh\n"
                             "fi\n"
                             "echo DENIED\n";
    ::chmod(login_.c_str(), 0755);
    // The port is chosen before telnetd binds it, so another process can take it in between; a new
    // try takes a new port.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = free_port();
      qv::SpawnOptions o;
      o.argv = {"busybox", "telnetd", "-F", "-p", std::to_string(port_), "-b", "127.0.0.1", "-l", login_.string()};
      child_ = std::make_unique<qv::Child>(qv::spawn(o));
      if (wait_until([&] { return listening(); }, 3s)) return;
      child_->stop(500, 500);
    }
    // The destructor does not run when a constructor throws, which is why each failed child is
    // already stopped inside the loop.
    throw std::runtime_error("telnetd did not start");
  }
  ~Telnetd() { child_->stop(1000, 1000); }
  int port() const { return port_; }

 private:
  // Probes with a real connection that is dropped on return, so telnetd has seen at least one
  // short-lived client before the test's own. A refused connect throws and counts as not ready
  // yet.
  bool listening() {
    try {
      boost::asio::io_context io;
      boost::asio::ip::tcp::socket s(io);
      s.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port_)});
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
  TempDir dir_;
  fs::path login_;
  int port_ = 0;
  std::unique_ptr<qv::Child> child_;
};

}  // namespace

TEST(TelnetTerminal, SignInResizeAndServerClose) {
  sign_in();
  Telnetd server;
  // The blanks around the address must be trimmed for this open to succeed.
  auto r = rpc("term.open_telnet", {{"address", " 127.0.0.1 "}, {"port", server.port()}, {"username", "alice"},
                                    {"password", "s3cret"}, {"cols", 90}, {"rows", 20}});
  ASSERT_TRUE(r.contains("result")) << r.dump();
  EXPECT_EQ(r["result"]["forwards"], ojson::array());
  auto ws = attach(r["result"]);
  std::string seen;
  EXPECT_TRUE(read_until(*ws, "WELCOME alice", seen)) << seen;
  // The prompts were consumed by the sign-in and never reach the terminal.
  EXPECT_EQ(seen.find("login:"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("Password"), std::string::npos) << seen;
  // The shell joins D""ONE1 into DONE1, so the marker matches the command's output and not the
  // echo of the typed line.
  ws->send_text("stty size; echo D\"\"ONE1\n");
  EXPECT_TRUE(read_until(*ws, "DONE1", seen)) << seen;
  // stty prints rows before columns: 90 columns by 20 rows reads "20 90".
  EXPECT_NE(seen.find("20 90"), std::string::npos) << seen;
  EXPECT_EQ(rpc("term.resize", {{"session_id", r["result"]["session_id"]}, {"cols", 132}, {"rows", 43}})["result"],
            (ojson{{"ok", true}}));
  // The report travels to the server before the next command is read.
  std::this_thread::sleep_for(200ms);
  ws->send_text("stty size; echo D\"\"ONE2\n");
  EXPECT_TRUE(read_until(*ws, "DONE2", seen)) << seen;
  EXPECT_NE(seen.find("43 132"), std::string::npos) << seen;
  ws->send_text("exit\n");
  EXPECT_EQ(read_to_close(*ws), 4001);
  EXPECT_EQ(ws->close_reason(), "session_ended");
}

// The open itself succeeds with a wrong password; the refusal arrives as terminal text, followed
// by the server's close.
TEST(TelnetTerminal, WrongPasswordServerCloses) {
  sign_in();
  Telnetd server;
  auto r = rpc("term.open_telnet", {{"address", "127.0.0.1"}, {"port", server.port()}, {"username", "alice"},
                                    {"password", "nope"}});
  ASSERT_TRUE(r.contains("result")) << r.dump();
  auto ws = attach(r["result"]);
  std::string seen;
  while (auto f = ws->read(10s)) seen += f->data;
  EXPECT_EQ(ws->close_code(), 4001);
  EXPECT_NE(seen.find("DENIED"), std::string::npos) << seen;
}

TEST(TelnetTerminal, OpenErrors) {
  sign_out();
  EXPECT_EQ(rpc("term.open_telnet", {{"address", "127.0.0.1"}})["error"],
            (ojson{{"code", -32050}, {"message", "not_authenticated"}}));
  sign_in();
  // Nothing listens on this port, so connecting to it is refused.
  uint16_t closed = free_port();
  struct Case {
    ojson params;
    ojson error;
  };
  // A blank address and a missing one give the same error as an unknown host, while a refused port
  // and a name that does not resolve (.invalid is reserved for that) both count as unreachable.
  std::vector<Case> cases = {
      {{{"address", "  "}}, {{"code", -32051}, {"message", "host_not_found"}}},
      {ojson::object(), {{"code", -32051}, {"message", "host_not_found"}}},
      {{{"address", "127.0.0.1"}, {"port", closed}}, {{"code", -32057}, {"message", "host_unreachable"}}},
      {{{"address", "no-such-host.invalid"}}, {{"code", -32057}, {"message", "host_unreachable"}}},
  };
  for (auto& c : cases) EXPECT_EQ(rpc("term.open_telnet", c.params)["error"], c.error) << c.params.dump();
  // A failed open must leave no session registered.
  EXPECT_EQ(session_count(), 0u);
}
