// Telnet servers that negotiate without end and never read what we answer, against the real
// backend program: its memory stays bounded while the server pushes, health.ping is answered, and
// term.close gives everything back. One row per hostile behaviour.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "signed_in.hpp"

using namespace qvtest;
using namespace std::chrono_literals;

namespace {


std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// HostileServer: accepts one connection on a loopback port with a 4 KiB receive buffer, sends
// prefix once and then loop over and over as fast as the backend takes it, and never reads.
class HostileServer {
 public:
  HostileServer(std::string prefix, std::string loop) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    ::listen(fd_, 1);
    port_ = ntohs(a.sin_port);
    std::string burst = prefix;
    while (burst.size() < 256 * 1024) burst += loop;
    thread_ = std::thread([this, prefix, burst] {
      pollfd p{fd_, POLLIN, 0};
      while (!stop_ && ::poll(&p, 1, 100) <= 0) {
      }
      if (stop_) return;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      size_t off = 0;
      // After the first burst the loop goes on seamlessly: the burst is whole loops after the prefix.
      const std::string again = burst.substr(prefix.size());
      const std::string* cur = &burst;
      while (!stop_) {
        pollfd q{c, POLLOUT, 0};
        if (::poll(&q, 1, 100) <= 0) continue;
        ssize_t n = ::send(c, cur->data() + off, cur->size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN) break;
        if (n > 0) off += size_t(n);
        if (off == cur->size()) {
          cur = &again;
          off = 0;
        }
      }
      ::close(c);
    });
  }
  ~HostileServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

TEST(TelnetHostile, ServerThatNeverReadsCannotGrowTheBackend) {
  struct Case {
    const char* what;
    std::string prefix, loop;
  };
  const std::vector<Case> cases = {
      {"IAC DO/DONT BINARY", "", B({255, 253, 0, 255, 254, 0})},
      {"IAC DO an unknown option", "", B({255, 253, 5})},
      {"IAC SB TTYPE SEND IAC SE", B({255, 253, 24}), B({255, 250, 24, 1, 255, 240})},
      {"IAC DO/DONT NAWS", "", B({255, 253, 31, 255, 254, 31})},
  };
  // The bound on the backend's growth while a server pushes, and the stop of the test beyond it
  // (so that an unbounded backend cannot take the machine's memory).
  constexpr long BOUND_KIB = 64 * 1024;
  constexpr long GIVE_UP_KIB = 1024 * 1024;
  SignedIn b;
  std::this_thread::sleep_for(300ms);
  const long idle = rss_kib(b.sc->pid());
  for (const auto& c : cases) {
    HostileServer server(c.prefix, c.loop);
    auto o = b.ctl->result("term.open_telnet", {{"address", "127.0.0.1"}, {"port", server.port()}});
    auto ws = inproc::attach(o);
    long peak = idle;
    auto until = std::chrono::steady_clock::now() + 4s;
    while (std::chrono::steady_clock::now() < until && peak - idle < GIVE_UP_KIB) {
      peak = std::max(peak, rss_kib(b.sc->pid()));
      std::this_thread::sleep_for(20ms);
    }
    // The backend still answers while the server pushes.
    EXPECT_EQ(b.ctl->result("health.ping"), "pong") << c.what;
    peak = std::max(peak, rss_kib(b.sc->pid()));
    std::printf("%s: backend idle %ld KiB, peak %ld KiB (+%ld KiB)\n", c.what, idle, peak, peak - idle);
    EXPECT_LT(peak - idle, BOUND_KIB) << c.what;
    int64_t id = b.ctl->send("term.close", {{"session_id", o["session_id"]}});
    inproc::read_to_close(*ws);
    EXPECT_EQ(b.ctl->wait_reply(id)["result"], (ojson{{"closed", true}})) << c.what;
    EXPECT_TRUE(wait_until([&] { return rss_kib(b.sc->pid()) - idle < 16 * 1024; }, 10s))
        << c.what << ": " << rss_kib(b.sc->pid()) - idle << " KiB kept after term.close";
  }
}
