// Port forwarding over a real sshd: bytes both ways through local and remote rules, the start
// statuses, and that stopping frees the local port and the server's listener.
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <cstring>
#include <random>

#include "harness/sidecar.hpp"
#include "ssh/ssh_util.hpp"
#include "term/forward.hpp"

using namespace qvtest;
namespace fw = qv::term::forwarding;
using ojson = nlohmann::ordered_json;

namespace {

ojson rule(std::string type, ojson bind, ojson lport, ojson host, ojson rport, std::string label = "r") {
  return ojson{{"label", label}, {"pf_type", type},   {"bound_address", bind},
               {"local_port", lport}, {"hostname", host}, {"remote_port", rport}};
}

int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A listener on 127.0.0.1 (to make a port busy).
struct Busy {
  int fd = -1, port = 0;
  Busy() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Busy() { ::close(fd); }
};

uint64_t fnv(uint64_t h, const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) h = (h ^ uint8_t(p[i])) * 1099511628211ull;
  return h;
}

// echo_roundtrip: sends total pseudo-random bytes to port (an echo behind a forward) while reading
// them back; true when every byte came back unchanged.
bool echo_roundtrip(int port, size_t total) {
  int fd = dial(port);
  if (fd < 0) return false;
  uint64_t sent_sum = 1469598103934665603ull, got_sum = sent_sum;
  std::thread writer([&] {
    std::mt19937_64 rng(7);
    std::vector<uint64_t> block(8192);
    size_t left = total;
    while (left) {
      for (auto& w : block) w = rng();
      size_t n = std::min(left, block.size() * 8);
      const char* p = reinterpret_cast<const char*>(block.data());
      sent_sum = fnv(sent_sum, p, n);
      for (size_t off = 0; off < n;) {
        ssize_t w = ::send(fd, p + off, n - off, MSG_NOSIGNAL);
        if (w <= 0) return;
        off += size_t(w);
      }
      left -= n;
    }
  });
  size_t got = 0;
  std::vector<char> buf(65536);
  while (got < total) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) break;
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got_sum = fnv(got_sum, buf.data(), size_t(n));
    got += size_t(n);
  }
  ::shutdown(fd, SHUT_RDWR);
  writer.join();
  ::close(fd);
  return got == total && got_sum == sent_sum;
}

// server_listening: whether something accepts on 127.0.0.1:port.
bool listening(int port) {
  int fd = dial(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

TEST(Forward, LocalAndRemoteRulesCarryBytesBothWays) {
  Sshd d;
  EchoServer echo;
  auto c = connect_password(d);
  int rport = int(free_port());
  auto started = fw::start_all(c, {rule("L", "", 0, "127.0.0.1", echo.port(), "local"),
                                   rule("R", "", echo.port(), "", rport, "remote")});
  ASSERT_EQ(started.handles.size(), 2u);
  EXPECT_EQ(started.statuses_json(),
            ojson::parse(R"([{"label":"local","type":"L","ok":true,"error":null},
                             {"label":"remote","type":"R","ok":true,"error":null}])"));
  int lport = *fw::local_port_of(started.handles[0]);
  EXPECT_EQ(*fw::remote_port_of(started.handles[1]), rport);
  const size_t MB100 = 100u << 20;
  EXPECT_TRUE(echo_roundtrip(lport, MB100)) << "local rule";
  EXPECT_TRUE(echo_roundtrip(rport, MB100)) << "remote rule";

  fw::stop_all(started.handles);
  EXPECT_FALSE(listening(lport)) << "local port still open after stop";
  EXPECT_FALSE(listening(rport)) << "server still listens after stop";
  // The local port is free again at once.
  auto again = fw::start_forward(c, rule("L", "127.0.0.1", lport, "127.0.0.1", echo.port()));
  EXPECT_TRUE(again.second.ok);
  fw::stop(again.first);
  fw::stop_all(started.handles);  // a second stop does nothing
  fw::stop_all({});
}

TEST(Forward, StartStatusesTellEachFailure) {
  Sshd d;
  EchoServer echo;
  auto c = connect_password(d);
  Busy busy;
  struct Case {
    std::string name;
    ojson rule;
    std::string type;
    ojson error;
  };
  std::vector<Case> cases = {
      {"any address", rule("L", "0.0.0.0", 0, "127.0.0.1", 22), "L", "bind_refused_non_loopback"},
      {"outside address", rule("L", "192.168.1.1", 0, "127.0.0.1", 22), "L", "bind_refused_non_loopback"},
      {"port in use", rule("L", "127.0.0.1", busy.port, "127.0.0.1", 22), "L", "bind_in_use"},
      {"privileged port", rule("L", "127.0.0.1", 1, "127.0.0.1", 22), "L",
       ::geteuid() == 0 ? ojson(nullptr) : ojson("permission_denied")},
      {"unparsable port", rule("L", "", "abc", "127.0.0.1", 22), "L", "forward_failed"},
      {"server refuses", rule("R", "127.0.0.1", echo.port(), "", 1), "R", "remote_forward_refused"},
      {"other type", rule("D", "", 0, "", 0), "D", "unsupported"},
      {"no type", rule("", "", 0, "", 0), "?", "unsupported"},
      {"localhost", rule("L", "localhost", 0, "127.0.0.1", 22), "L", nullptr},
  };
  for (auto& k : cases) {
    auto [h, st] = fw::start_forward(c, k.rule);
    EXPECT_EQ(st.type, k.type) << k.name;
    EXPECT_EQ(st.ok, k.error.is_null()) << k.name;
    EXPECT_EQ(st.error ? ojson(*st.error) : ojson(nullptr), k.error) << k.name;
    EXPECT_EQ(bool(h), st.ok) << k.name;
    fw::stop(h);
  }
}

TEST(Forward, RemoteRulesRouteByServerPortAndPortZero) {
  Sshd d;
  EchoServer echo;
  // A second local target that greets and closes.
  Busy hello;
  std::thread greeter([&] {
    int c = ::accept(hello.fd, nullptr, nullptr);
    if (c >= 0) {
      ::send(c, "hello", 5, MSG_NOSIGNAL);
      ::close(c);
    }
  });
  auto c = connect_password(d);
  auto st = fw::start_all(c, {rule("R", "", echo.port(), "", 0, "echo"), rule("R", "", hello.port, "", 0, "hello")});
  ASSERT_EQ(st.handles.size(), 2u);
  int p_echo = *fw::remote_port_of(st.handles[0]), p_hello = *fw::remote_port_of(st.handles[1]);
  EXPECT_GT(p_echo, 0);
  EXPECT_NE(p_echo, p_hello);
  EXPECT_TRUE(echo_roundtrip(p_echo, 1 << 20));
  int fd = dial(p_hello);
  ASSERT_GE(fd, 0);
  char buf[16] = {};
  std::string got;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  ::close(fd);
  greeter.join();
  EXPECT_EQ(got, "hello");
  fw::stop_all(st.handles);
  EXPECT_FALSE(listening(p_echo));
  EXPECT_FALSE(listening(p_hello));
}

TEST(Forward, StopDuringTransferClosesTheConnection) {
  Sshd d;
  EchoServer echo;
  auto c = connect_password(d);
  auto [h, st] = fw::start_forward(c, rule("L", "", 0, "127.0.0.1", echo.port()));
  ASSERT_TRUE(st.ok);
  int fd = dial(*fw::local_port_of(h));
  ASSERT_GE(fd, 0);
  std::atomic<bool> run{true};
  std::thread writer([&] {
    std::string chunk(65536, 'x');
    while (run && ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
  });
  // Wait until bytes flow back, then stop the rule.
  char buf[65536];
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  fw::stop(h);
  // The forwarded connection ends: reads reach the end (or an error) soon after.
  bool ended = false;
  for (int i = 0; i < 100 && !ended; ++i) {
    pollfd q{fd, POLLIN, 0};
    if (::poll(&q, 1, 100) == 1 && ::recv(fd, buf, sizeof buf, 0) <= 0) ended = true;
  }
  run = false;
  ::shutdown(fd, SHUT_RDWR);
  writer.join();
  ::close(fd);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(c->alive());
}
