// The SSH layer under concurrent load (also run under ThreadSanitizer by scripts/test-tsan.sh):
// a shell streams while exec, direct-tcpip and SFTP requests run on the same connection from other
// threads; a shell through a jump host; a transport killed mid-stream.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>

#include <openssl/evp.h>

#include "core/random.hpp"
#include "harness/sidecar.hpp"
#include "ssh/ssh_util.hpp"

using namespace qvtest;

namespace {

// drain_fd: reads a non-blocking channel the way the event loop does (poll on fileno, then recv)
// until end of stream, a loss, or stop_at appears; returns the bytes and whether the loss was seen.
struct Drained {
  std::string data;
  bool lost = false;
  bool eof = false;
};

Drained drain_fd(term::SshChannel& ch, const std::string& stop_at, std::chrono::seconds limit,
                 std::atomic<size_t>* progress = nullptr) {
  Drained r;
  ch.setblocking(false);
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!stop_at.empty() && r.data.size() >= stop_at.size() &&
        r.data.find(stop_at, r.data.size() > 65536 + stop_at.size() ? r.data.size() - 65536 - stop_at.size() : 0) !=
            std::string::npos)
      break;
    pollfd pfd{ch.fileno(), POLLIN, 0};
    if (::poll(&pfd, 1, 200) <= 0) continue;
    try {
      std::string s = ch.recv(65536);
      if (s.empty()) {
        r.eof = true;
        break;
      }
      r.data += s;
      if (progress) *progress = r.data.size();
    } catch (const term::ChannelTimeout&) {
    } catch (const term::SshError& e) {
      r.lost = e.kind == term::SshError::Kind::Lost;
      break;
    }
  }
  return r;
}

std::string sha256_hex(const std::string& s) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  return qv::to_hex(std::string(reinterpret_cast<char*>(md), n));
}

std::string seq_text(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += std::to_string(i) + "\n";
  return out;
}

// stream_in_shell: runs `seq 1 n` in a raw shell between two markers and returns what came between.
std::string stream_in_shell(term::SshChannel& ch, int n, std::chrono::seconds limit) {
  ch.send_all("stty -echo -onlcr; printf 'BEG''IN\\n'; seq 1 " + std::to_string(n) + "; printf 'E''ND\\n'\n", 10s);
  Drained d = drain_fd(ch, "\nEND\n", limit);
  auto b = d.data.find("BEGIN\n");
  auto e = d.data.rfind("END\n");
  if (b == std::string::npos || e == std::string::npos || e < b + 6) return {};
  return d.data.substr(b + 6, e - b - 6);
}

}  // namespace

TEST(Stress, ShellStreamsWhileOtherChannelsWork) {
  Sshd d;
  EchoServer echo;
  auto c = connect_password(d);
  auto shell = c->open_shell("xterm", 200, 50);
  const int N = 150000;  // about 1 MB of output
  std::string expected = seq_text(N);
  std::string got;
  std::thread streamer([&] { got = stream_in_shell(*shell, N, std::chrono::seconds(240)); });

  std::atomic<int> exec_ok{0}, tcp_ok{0}, sftp_ok{0};
  std::thread execs([&] {
    for (int i = 0; i < 12; ++i) {
      auto ch = c->open_exec("echo exec-" + std::to_string(i));
      if (read_all(*ch, 60s) == "exec-" + std::to_string(i) + "\n") ++exec_ok;
      ch->close();
    }
  });
  std::thread tcp([&] {
    for (int i = 0; i < 4; ++i) {
      auto ch = c->open_direct_tcpip("127.0.0.1", echo.port());
      std::string payload = qv::random_bytes(200 * 1024);
      std::thread w([&] { ch->send_all(payload, 120s); });
      std::string back;
      auto deadline = std::chrono::steady_clock::now() + 120s;
      while (back.size() < payload.size() && std::chrono::steady_clock::now() < deadline) {
        if (!ch->wait_readable(200ms)) continue;
        try {
          ch->setblocking(false);
          std::string s = ch->recv(65536);
          if (s.empty()) break;
          back += s;
        } catch (const term::ChannelTimeout&) {
        }
      }
      w.join();
      if (back == payload) ++tcp_ok;
      ch->close();
    }
  });
  std::thread sftp([&] {
    auto sf = c->open_sftp();
    std::string home = sf->canonicalize(".");
    for (int i = 0; i < 25; ++i) {
      auto l = sf->listdir("/etc");
      if (l.size() > 5 && sf->stat(home).is_dir()) ++sftp_ok;
    }
    sf->close();
  });
  streamer.join();
  execs.join();
  tcp.join();
  sftp.join();
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_EQ(sha256_hex(got), sha256_hex(expected));
  EXPECT_EQ(exec_ok.load(), 12);
  EXPECT_EQ(tcp_ok.load(), 4);
  EXPECT_EQ(sftp_ok.load(), 25);
  EXPECT_TRUE(c->alive());
}

TEST(Stress, JumpHostCarriesShell) {
  Sshd dest, jump;
  auto j = connect_password(jump);
  auto o = opts_for(dest);
  o.sock = j->open_tunnel("127.0.0.1", dest.port());
  auto c = term::SshConnection::connect(o);
  auto shell = c->open_shell("xterm", 120, 40);
  const int N = 100000;
  std::string got = stream_in_shell(*shell, N, std::chrono::seconds(240));
  EXPECT_EQ(sha256_hex(got), sha256_hex(seq_text(N)));
  // Input of a large paste reaches the remote side whole, through both hops.
  auto ex = c->open_exec("sha256sum");
  std::string paste = qv::random_bytes(512 * 1024);
  ex->send_all(paste, 120s);
  ex->shutdown_write();
  std::string sum = read_all(*ex, 120s);
  EXPECT_EQ(sum.substr(0, 64), sha256_hex(paste));
}

TEST(Stress, TransportKilledMidStream) {
  Sshd d;
  EchoServer echo;
  auto c = connect_password(d);
  auto shell = c->open_shell("xterm", 80, 24);
  auto ex = c->open_exec("while :; do echo tick; sleep 0.01; done");
  auto tcp = c->open_direct_tcpip("127.0.0.1", echo.port());
  auto sf = c->open_sftp();
  shell->send_all("yes streaming-line\n", 10s);
  Drained ds, de, dt;
  std::atomic<size_t> ps{0}, pe{0};
  std::thread rs([&] { ds = drain_fd(*shell, "", std::chrono::seconds(120), &ps); });
  std::thread re([&] { de = drain_fd(*ex, "", std::chrono::seconds(120), &pe); });
  std::thread rt([&] { dt = drain_fd(*tcp, "", std::chrono::seconds(120)); });
  std::atomic<bool> sftp_failed{false};
  std::thread rf([&] {
    try {
      for (int i = 0; i < 100000; ++i) sf->listdir("/etc");
    } catch (const std::exception&) {
      sftp_failed = true;
    }
  });
  // Let data flow, then kill the server side of the connection.
  bool flowing = wait_until([&] { return ps.load() > 256 * 1024 && pe.load() > 0; }, 60s);
  d.kill_sessions();
  rs.join();
  re.join();
  rt.join();
  rf.join();
  EXPECT_TRUE(flowing);
  EXPECT_TRUE(ds.lost);
  EXPECT_TRUE(de.lost);
  EXPECT_TRUE(dt.lost);
  EXPECT_TRUE(sftp_failed.load());
  EXPECT_GT(ds.data.size(), 0u);
  EXPECT_NE(de.data.find("tick"), std::string::npos);
  EXPECT_FALSE(c->alive());
  for (auto* ch : {shell.get(), ex.get(), tcp.get()}) {
    EXPECT_TRUE(ch->transport_lost());
    EXPECT_THROW(ch->send("x"), term::SshError);
    ch->close();
  }
  c->close();
}

// libssh closes the socket itself when the transport dies; the descriptor number is then free for any
// file the process opens. Ending the connection later must leave such files open.
TEST(Stress, EndingALostConnectionLeavesLaterFilesOpen) {
  Sshd d;
  auto c = connect_password(d);
  // An open channel, so that the connection is in use when its transport dies and sees the loss.
  auto shell = c->open_shell("xterm", 80, 24);
  d.kill_sessions();
  ASSERT_TRUE(wait_until([&] { return !c->alive(); }, 20s));
  // The lowest free numbers, the socket's among them.
  std::vector<int> later;
  for (int i = 0; i < 64; ++i) later.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  shell->close();
  c->close();
  for (int fd : later) {
    EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "descriptor " << fd << " was closed by the ended connection";
    ::close(fd);
  }
}
