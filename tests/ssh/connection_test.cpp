// SshConnection against OpenSSH's sshd: sign-in, shells, exec, direct-tcpip, remote forwards, SFTP,
// jump hosts and a lost transport.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <fstream>

#include "harness/sidecar.hpp"
#include "core/random.hpp"
#include "ssh/ssh_util.hpp"

using namespace qvtest;
using term::SshError;

namespace {

// A TCP port on 127.0.0.1 with nothing listening.
uint16_t closed_port() { return free_port(); }

}  // namespace

TEST(SshConnect, PasswordAndKeySignIn) {
  Sshd d;
  TempDir keys;
  // Password.
  {
    auto c = connect_password(d);
    EXPECT_TRUE(c->alive());
    EXPECT_EQ(c->server_key().public_blob(), d.host_key_blob());
  }
  // Keys of each supported type, without any password.
  for (std::string type : {"ed25519", "ecdsa", "rsa"}) {
    std::string pem = make_key(keys.path(), "id_" + type, type);
    d.authorize_key(read_text(keys.path() / ("id_" + type + ".pub")));
    auto o = opts_for(d);
    o.password.reset();
    o.key = term::load_pkey(pem);
    auto c = term::SshConnection::connect(o);
    auto ch = c->open_exec("echo key-ok");
    EXPECT_EQ(read_all(*ch), "key-ok\n") << type;
  }
}

TEST(SshConnect, ServersOfferingOneCipherEach) {
  // Whatever order we prefer, a server that offers only one of the usual ciphers still lets us in.
  for (std::string cipher : {"aes128-gcm@openssh.com", "aes256-gcm@openssh.com", "chacha20-poly1305@openssh.com",
                             "aes256-ctr", "aes192-ctr", "aes128-ctr"}) {
    Sshd d({.extra_config = {"Ciphers " + cipher}});
    auto c = connect_password(d);
    auto ch = c->open_exec("echo cipher-ok");
    EXPECT_EQ(read_all(*ch), "cipher-ok\n") << cipher;
  }
}

TEST(SshConnect, FailuresAreTold) {
  Sshd d;
  struct Case {
    std::string name;
    std::function<void(term::ConnectOptions&)> change;
    SshError::Kind kind;
  };
  std::vector<Case> cases = {
      {"wrong password", [](term::ConnectOptions& o) { o.password = "nope"; }, SshError::Kind::Auth},
      {"no credential", [](term::ConnectOptions& o) { o.password.reset(); }, SshError::Kind::Auth},
      {"closed port", [](term::ConnectOptions& o) { o.port = closed_port(); }, SshError::Kind::Refused},
      {"bad name", [](term::ConnectOptions& o) { o.host = "no-such-host.invalid"; }, SshError::Kind::Dns},
  };
  for (auto& c : cases) {
    auto o = opts_for(d);
    c.change(o);
    o.policy = std::make_shared<term::ScopedAcceptPolicy>(std::set<std::string>{}, std::map<std::string, std::string>{},
                                                          "/nonexistent/known_hosts");
    try {
      term::SshConnection::connect(o);
      ADD_FAILURE() << c.name << ": connected";
    } catch (const SshError& e) {
      EXPECT_EQ(int(e.kind), int(c.kind)) << c.name << ": " << e.what();
    }
  }
}

TEST(SshConnect, BannerTimeoutOnSilentPeer) {
  // A listener that accepts (backlog) but never speaks.
  LoopbackListener silent(4);
  term::ConnectOptions o;
  o.host = "127.0.0.1";
  o.port = silent.port;
  o.username = "x";
  o.password = "y";
  o.banner_timeout = 1s;
  auto t0 = std::chrono::steady_clock::now();
  try {
    term::SshConnection::connect(o);
    ADD_FAILURE() << "connected";
  } catch (const SshError& e) {
    EXPECT_EQ(int(e.kind), int(SshError::Kind::Timeout)) << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
}

TEST(SshShell, PtyResizeInputAndExitStatus) {
  Sshd d;
  auto c = connect_password(d);
  auto ch = c->open_shell("xterm-256color", 100, 30);
  ch->setblocking(false);
  EXPECT_GE(ch->fileno(), 0);
  // Nothing to read yet raises the would-block time-out, never returns empty.
  pollfd pfd{ch->fileno(), POLLIN, 0};
  if (::poll(&pfd, 1, 0) == 0) EXPECT_THROW(ch->recv(10), term::ChannelTimeout);
  ch->send_all("echo T=$TERM; stty size\n", 5s);
  std::string out = read_until(*ch, "30 100");
  EXPECT_NE(out.find("T=xterm-256color"), std::string::npos) << out;
  EXPECT_NE(out.find("30 100"), std::string::npos) << out;
  ch->resize_pty(120, 40);
  ch->send_all("stty size\n", 5s);
  out = read_until(*ch, "40 120");
  EXPECT_NE(out.find("40 120"), std::string::npos) << out;
  EXPECT_FALSE(ch->exit_status_ready());
  ch->send_all("exit 3\n", 5s);
  read_all(*ch);
  EXPECT_TRUE(ch->at_eof());
  EXPECT_EQ(ch->recv(10), "");  // end of stream: empty
  ASSERT_TRUE(wait_until([&] { return ch->exit_status_ready(); }, 5s));
  EXPECT_EQ(ch->recv_exit_status(), 3);
  EXPECT_FALSE(ch->transport_lost());
  ch->close();
  EXPECT_EQ(ch->fileno(), -1);
  ch->close();  // twice is harmless
}

TEST(SshExec, SeparateStreamsAndStatus) {
  Sshd d;
  auto c = connect_password(d);
  auto ch = c->open_exec("printf out; printf err >&2; exit 7");
  std::string out = read_all(*ch);
  EXPECT_EQ(out, "out");
  EXPECT_EQ(ch->recv_stderr(100), "err");
  ASSERT_TRUE(wait_until([&] { return ch->exit_status_ready(); }, 5s));
  EXPECT_EQ(ch->recv_exit_status(), 7);
}

TEST(SshExec, LargeInputAndOutputArriveWhole) {
  Sshd d;
  auto c = connect_password(d);
  // 3 MiB through cat and back: the windows of both directions fill and drain.
  std::string data;
  for (int i = 0; data.size() < 3 * 1024 * 1024; ++i) data += "line " + std::to_string(i) + "\n";
  auto ch = c->open_exec("cat");
  std::string got;
  std::thread writer([&] {
    ch->send_all(data, 30s);
    ch->shutdown_write();
  });
  got = read_all(*ch, 60s);
  writer.join();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

TEST(SshTcp, DirectTcpipAndRemoteForward) {
  Sshd d;
  EchoServer echo;
  auto c = connect_password(d);
  // direct-tcpip: through the server to the local echo server.
  auto ch = c->open_direct_tcpip("127.0.0.1", echo.port());
  ch->send_all("ping\n", 5s);
  EXPECT_EQ(read_until(*ch, "ping\n"), "ping\n");
  ch->close();
  // A refused target is a refused channel.
  try {
    c->open_direct_tcpip("127.0.0.1", closed_port());
    ADD_FAILURE() << "opened";
  } catch (const SshError& e) {
    EXPECT_EQ(int(e.kind), int(SshError::Kind::ChannelOpen));
  }
  // Remote forward on a server-chosen port; the one handler gets the channel and its port.
  std::atomic<int> seen_port{0};
  c->set_forward_handler([&](std::shared_ptr<term::SshChannel> in, const std::string&, int, int server_port) {
    seen_port = server_port;
    in->send_all("hello from client\n", 5s);
    in->shutdown_write();
    read_all(*in, 5s);
    in->close();
  });
  int port = c->request_remote_forward("127.0.0.1", 0);
  ASSERT_GT(port, 0);
  // The server listens on this machine: connect to it like any peer of the server would.
  std::string got;
  {
    int fd = dial_loopback(port);
    ASSERT_GE(fd, 0);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[256];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
    ::close(fd);
  }
  EXPECT_EQ(got, "hello from client\n");
  EXPECT_EQ(seen_port.load(), port);
  c->cancel_remote_forward("127.0.0.1", port);
  ASSERT_TRUE(wait_until([&] {
    int fd = dial_loopback(port);
    if (fd >= 0) ::close(fd);
    return fd < 0;
  }, 5s));
}

TEST(SshSftp, OperationsAndCopies) {
  Sshd d;
  TempDir local;
  auto c = connect_password(d);
  auto sf = c->open_sftp();
  std::string home = sf->canonicalize(".");
  EXPECT_EQ(home, ssh_test_user().home.string());
  std::string base = home + "/sftp-" + qv::hex_token(4);
  sf->mkdir(base);
  sf->mkdir(base + "/sub");
  // Upload a file bigger than a few chunks, with progress, then download it back.
  std::string data;
  for (int i = 0; data.size() < 700 * 1024; ++i) data += std::to_string(i * 7919) + ",";
  {
    std::ofstream(local.path() / "up.bin", std::ios::binary) << data;
  }
  uint64_t last = 0;
  sf->put((local.path() / "up.bin").string(), base + "/f.bin", [&](uint64_t n) { last = n; });
  EXPECT_EQ(last, data.size());
  sf->get(base + "/f.bin", (local.path() / "down.bin").string(), [&](uint64_t n) { last = n; });
  EXPECT_TRUE(read_text(local.path() / "down.bin") == data);
  auto st = sf->stat(base + "/f.bin");
  ASSERT_TRUE(st.size);
  EXPECT_EQ(*st.size, data.size());
  sf->chmod(base + "/f.bin", 0600);
  EXPECT_EQ(*sf->stat(base + "/f.bin").permissions & 07777, 0600u);
  sf->rename(base + "/f.bin", base + "/g.bin");
  // A listing has lstat attributes: a link to a folder is a link, not a folder.
  auto ln = c->open_exec("ln -s " + base + "/sub " + base + "/link");
  read_all(*ln);
  auto entries = sf->listdir(base);
  std::map<std::string, term::SftpAttrs> by;
  for (auto& e : entries) by[e.name] = e;
  ASSERT_EQ(by.size(), 3u);
  EXPECT_TRUE(by["sub"].is_dir());
  EXPECT_TRUE(by["link"].is_link());
  EXPECT_FALSE(by["link"].is_dir());
  EXPECT_TRUE(sf->stat(base + "/link").is_dir());
  EXPECT_EQ(*by["g.bin"].size, data.size());
  // Errors carry the server's status.
  try {
    sf->stat(base + "/missing");
    ADD_FAILURE();
  } catch (const term::SftpError& e) {
    EXPECT_EQ(e.err_no, ENOENT);
  }
  // A progress callback that throws stops the copy.
  EXPECT_THROW(sf->get(base + "/g.bin", (local.path() / "x").string(), [](uint64_t) { throw std::runtime_error("stop"); }),
               std::runtime_error);
  EXPECT_EQ(sf->stat(base + "/g.bin").size.value_or(0), data.size());  // the client still works
  sf->unlink(base + "/g.bin");
  sf->unlink(base + "/link");
  sf->rmdir(base + "/sub");
  sf->rmdir(base);
  EXPECT_THROW(sf->stat(base), term::SftpError);
  sf->close();
  EXPECT_THROW(sf->stat(home), SshError);
}

// A download whose local writes stall (the progress callback stands for a slow disk) holds no more
// than its memory bound and leaves the rest with the server: meanwhile a command on the same
// connection runs to its end, and once the writes go on the file arrives whole.
TEST(SshSftp, DownloadWithStalledLocalWritesLeavesTheConnectionServing) {
  Sshd d;
  TempDir local;
  auto c = connect_password(d);
  auto sf = c->open_sftp();
  std::string remote = sf->canonicalize(".") + "/stall-" + qv::hex_token(4) + ".bin";
  // Several times the bytes a copy holds in memory (4 MiB) and keeps requested (64 pieces).
  std::string data(24 * 1024 * 1024, '\0');
  uint32_t x = 12345;
  for (char& ch : data) ch = char((x = x * 1103515245u + 12345u) >> 24);
  std::ofstream(local.path() / "src.bin", std::ios::binary) << data;
  sf->put((local.path() / "src.bin").string(), remote);
  bool stalled = false;
  std::string during;
  sf->get(remote, (local.path() / "down.bin").string(), [&](uint64_t) {
    if (stalled) return;
    stalled = true;
    std::this_thread::sleep_for(500ms);  // the server's answers pile up meanwhile
    auto ex = c->open_exec("echo still-$((6*7))");
    during = read_all(*ex, 10s);
  });
  EXPECT_EQ(during, "still-42\n");
  EXPECT_TRUE(read_text(local.path() / "down.bin") == data) << "downloaded bytes differ";
  sf->unlink(remote);
}

TEST(SshJump, ShellThroughJumpHost) {
  Sshd dest, jump;
  auto j = connect_password(jump);
  int fd = j->open_tunnel("127.0.0.1", dest.port());
  auto o = opts_for(dest);
  o.sock = fd;
  auto c = term::SshConnection::connect(o);
  auto ch = c->open_shell("xterm", 80, 24);
  ch->send_all("echo through-$((6*7))\n", 5s);
  EXPECT_NE(read_until(*ch, "through-42").find("through-42"), std::string::npos);
  // Closing the jump connection loses the destination's transport.
  j->close();
  ASSERT_TRUE(wait_until([&] { return ch->transport_lost(); }, 10s));
  EXPECT_FALSE(c->alive());
}

TEST(SshLost, KilledTransportReportsLossOnEveryChannel) {
  Sshd d;
  auto c = connect_password(d);
  auto shell = c->open_shell("xterm", 80, 24);
  auto ex = c->open_exec("sleep 30");
  auto sf = c->open_sftp();
  d.kill_sessions();
  for (auto* ch : {shell.get(), ex.get()}) {
    ASSERT_TRUE(wait_until([&] { return ch->transport_lost(); }, 10s));
    // Anything that arrived first is still delivered; then the loss is raised.
    bool raised = false;
    for (int i = 0; i < 100 && !raised; ++i) {
      try {
        ch->recv(65536);
      } catch (const SshError& e) {
        raised = e.kind == SshError::Kind::Lost;
        break;
      } catch (const term::ChannelTimeout&) {
        break;
      }
    }
    EXPECT_TRUE(raised);
    EXPECT_THROW(ch->send("x"), SshError);
  }
  EXPECT_FALSE(c->alive());
  EXPECT_THROW(sf->listdir("."), SshError);
  EXPECT_THROW(c->open_exec("true"), SshError);
}
