// Port forwarding over a real sshd: bytes both ways through local and remote rules, the start
// statuses, and that stopping frees the local port and the server's listener.
#include <gtest/gtest.h>
#include "harness/sidecar.hpp"
#include "forward/forward_util.hpp"
#include "term/forward.hpp"

using namespace qvtest;
namespace fw = qv::term::forwarding;
using namespace fwtest;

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

// stream_sum: the checksum of n bytes of the pseudo-random stream seeded by seed, sent in blocks
// through send when it is set.
uint64_t stream_sum(uint64_t seed, size_t n, int send_fd = -1) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> block(8192);
  uint64_t sum = 1469598103934665603ull;
  while (n) {
    for (auto& w : block) w = rng();
    size_t k = std::min(n, block.size() * 8);
    const char* p = reinterpret_cast<const char*>(block.data());
    sum = fnv(sum, p, k);
    for (size_t off = 0; send_fd >= 0 && off < k;) {
      ssize_t w = ::send(send_fd, p + off, k - off, MSG_NOSIGNAL);
      if (w <= 0) return 0;
      off += size_t(w);
    }
    n -= k;
  }
  return sum;
}

// recv_sum: reads n bytes from fd (20 s without data ends it); their checksum, or 0 if short.
uint64_t recv_sum(int fd, size_t n) {
  uint64_t sum = 1469598103934665603ull;
  std::vector<char> buf(65536);
  while (n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) return 0;
    ssize_t r = ::recv(fd, buf.data(), std::min(n, buf.size()), 0);
    if (r <= 0) return 0;
    sum = fnv(sum, buf.data(), size_t(r));
    n -= size_t(r);
  }
  return sum;
}

// A remote rule's target that sends its whole answer before it reads the request, while the client
// uploads its request at the same time: the pump must read the answer although its own write to
// the target is still pending, or both sides stall until the write time-out cuts the stream.
TEST(Forward, RemoteRuleCarriesBothDirectionsAtOnce) {
  Sshd d;
  const size_t total = 16u << 20;
  Busy target;  // a listener whose one connection is served by the thread below
  uint64_t target_got = 0;
  std::thread serve([&] {
    pollfd p{target.fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) return;
    int c = ::accept4(target.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    stream_sum(9, total, c);
    target_got = recv_sum(c, total);
    ::close(c);
  });
  auto c = connect_password(d);
  int rport = int(free_port());
  auto started = fw::start_all(c, {rule("R", "", target.port, "", rport, "remote")});
  EXPECT_TRUE(started.statuses_json()[0]["ok"].get<bool>());
  int fd = dial(rport);
  std::thread upload([&] { stream_sum(7, total, fd); });
  EXPECT_EQ(recv_sum(fd, total), stream_sum(9, total)) << "answer";
  upload.join();
  serve.join();
  EXPECT_EQ(target_got, stream_sum(7, total)) << "request";
  ::close(fd);
  fw::stop_all(started.handles);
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
