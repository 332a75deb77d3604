// The Telnet client against a scripted loopback peer: the open sequence, the option table, the
// parser, input conversion, window-size reports, the automatic sign-in and the pending input.
#include "term/telnet.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "harness/loopback.hpp"

using namespace qv::term;
using namespace std::chrono_literals;

namespace {

std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

std::string hex(const std::string& s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
    out += ' ';
  }
  return out;
}

// Peer: a scripted Telnet server on a loopback port.
class Peer {
 public:
  Peer() = default;
  ~Peer() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return lst_.port; }
  void accept() { fd_ = ::accept4(lst_.fd, nullptr, nullptr, SOCK_CLOEXEC); }
  int fd() const { return fd_; }
  void write(const std::string& s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
  // read: everything that arrives until nothing more comes for quiet_ms.
  std::string read(int quiet_ms = 150) {
    std::string out;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, quiet_ms) <= 0) return out;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, size_t(n));
    }
  }
  // read_exact: waits for n bytes (up to two seconds).
  std::string read_exact(size_t n) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + 2s;
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[65536];
      ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.append(buf, size_t(got));
    }
    return out;
  }
  void close() {
    ::close(fd_);
    fd_ = -1;
  }

 private:
  qvtest::LoopbackListener lst_{4};
  int fd_ = -1;
};

const std::string OPEN_80x24 = B({255, 253, 3, 255, 253, 1, 255, 251, 3, 255, 251, 24, 255, 251, 31, 255, 250, 31, 0, 80,
                                  0, 24, 255, 240});

// recv_now: waits for the channel's descriptor, then reads once; none when it would block.
std::optional<std::string> recv_now(TelnetChannel& ch, int wait_ms = 1000) {
  pollfd p{ch.fileno(), POLLIN, 0};
  ::poll(&p, 1, wait_ms);
  try {
    return ch.recv(65536);
  } catch (const WouldBlock&) {
    return std::nullopt;
  }
}

struct Connected {
  Peer peer;
  std::unique_ptr<TelnetChannel> ch;
  explicit Connected(int cols = 80, int rows = 24) {
    ch = std::make_unique<TelnetChannel>("127.0.0.1", peer.port(), cols, rows, 5.0);
    peer.accept();
  }
};

}  // namespace

TEST(Telnet, OpenSequence) {
  Connected c;
  EXPECT_EQ(hex(c.peer.read_exact(OPEN_80x24.size())), hex(OPEN_80x24));
  // Zero sizes take the defaults.
  Connected z(0, 0);
  EXPECT_EQ(hex(z.peer.read_exact(OPEN_80x24.size())), hex(OPEN_80x24));
}

TEST(Telnet, OptionNegotiationTable) {
  Connected c;
  c.peer.read_exact(OPEN_80x24.size());
  c.ch->setblocking(false);
  struct Step {
    std::string name, sent, reply;
  };
  std::string ttype_is = B({255, 250, 24, 0}) + "xterm-256color" + B({255, 240});
  std::vector<Step> steps = {
      {"unknown DO is refused", B({255, 253, 5}), B({255, 252, 5})},
      {"DO TTYPE completes our request silently", B({255, 253, 24}), ""},
      {"WILL NAWS is refused", B({255, 251, 31}), B({255, 254, 31})},
      {"DO ECHO is refused", B({255, 253, 1}), B({255, 252, 1})},
      {"WILL ECHO completes our request silently", B({255, 251, 1}), ""},
      {"WILL SGA completes our request", B({255, 251, 3}), ""},
      {"DO SGA completes our request", B({255, 253, 3}), ""},
      {"DO NAWS sends the size", B({255, 253, 31}), B({255, 250, 31, 0, 80, 0, 24, 255, 240})},
      {"DO NAWS again changes nothing", B({255, 253, 31}), ""},
      {"WILL BINARY is accepted", B({255, 251, 0}), B({255, 253, 0})},
      {"WILL of an unknown option is refused", B({255, 251, 5}), B({255, 254, 5})},
      {"DONT of an option that is off gets nothing", B({255, 254, 5}), ""},
      {"TTYPE SEND is answered", B({255, 250, 24, 1, 255, 240}), ttype_is},
      {"and answered every time", B({255, 250, 24, 1, 255, 240}), ttype_is},
      {"WONT ECHO turns it off", B({255, 252, 1}), B({255, 254, 1})},
      {"WONT ECHO again gets nothing", B({255, 252, 1}), ""},
  };
  for (auto& s : steps) {
    c.peer.write(s.sent);
    EXPECT_FALSE(recv_now(*c.ch)) << s.name;  // negotiation alone is no data and no end
    EXPECT_EQ(hex(c.peer.read()), hex(s.reply)) << s.name;
    if (s.name == "WILL ECHO completes our request silently") EXPECT_TRUE(c.ch->remote_echo());
  }
  EXPECT_FALSE(c.ch->remote_echo());
}

TEST(Telnet, ParserKeepsDataApartFromCommands) {
  Connected c;
  c.peer.read_exact(OPEN_80x24.size());
  c.ch->setblocking(false);
  c.peer.write(B({'a', 255, 255, 'b', 255, 241, 'c'}));  // IAC IAC and a NOP
  EXPECT_EQ(hex(recv_now(*c.ch).value_or("?")), hex(B({'a', 255, 'b', 'c'})));
  // An oversize sub-negotiation is dropped up to its IAC SE; the data after it arrives.
  std::string big = B({255, 250, 24}) + std::string(300, 'x') + B({255, 255, 'y', 255, 240}) + "after";
  c.peer.write(big);
  EXPECT_EQ(recv_now(*c.ch).value_or("?"), "after");
  // A TTYPE SEND split over reads is still answered, once TTYPE is on.
  c.peer.write(B({255, 253, 24}));
  EXPECT_FALSE(recv_now(*c.ch));
  c.peer.write(B({255, 250}));
  EXPECT_FALSE(recv_now(*c.ch));
  c.peer.write(B({24, 1, 255}));
  EXPECT_FALSE(recv_now(*c.ch));
  c.peer.write(B({240}) + "z");
  EXPECT_EQ(recv_now(*c.ch).value_or("?"), "z");
  EXPECT_EQ(c.peer.read(), B({255, 250, 24, 0}) + "xterm-256color" + B({255, 240}));
  // The server closing is the end of the stream.
  c.peer.close();
  EXPECT_EQ(recv_now(*c.ch).value_or("?"), "");
}

TEST(Telnet, InputConversion) {
  Connected c;
  c.peer.read_exact(OPEN_80x24.size());
  c.ch->setblocking(false);
  struct Case {
    std::vector<std::string> chunks;
    std::string wire;
  };
  std::vector<Case> cases = {
      {{"abc"}, "abc"},
      {{"a\rb"}, "a\r\nb"},
      {{"a\r\nb"}, "a\r\nb"},
      {{"a\nb"}, "a\r\nb"},
      {{"x\r", "\ny"}, "x\r\n\r\ny"},
      {{B({'q', 255})}, B({'q', 255, 255})},
  };
  for (auto& cs : cases) {
    for (auto& ch : cs.chunks) EXPECT_EQ(c.ch->send(ch), ch.size());
    EXPECT_EQ(hex(c.peer.read()), hex(cs.wire));
  }
  // Once the server asks for binary input, CR and LF pass as they are; 255 is still doubled.
  c.peer.write(B({255, 253, 0}));
  EXPECT_FALSE(recv_now(*c.ch));
  EXPECT_EQ(hex(c.peer.read()), hex(B({255, 251, 0})));
  EXPECT_EQ(c.ch->send("a\rb\n"), 4u);
  EXPECT_EQ(hex(c.peer.read()), hex("a\rb\n"));
  EXPECT_EQ(c.ch->send(B({255})), 1u);
  EXPECT_EQ(hex(c.peer.read()), hex(B({255, 255})));
}

TEST(Telnet, WindowSizeReports) {
  Connected c;
  c.peer.read_exact(OPEN_80x24.size());
  c.ch->setblocking(false);
  c.ch->resize_pty(255, 30);  // NAWS not on yet: stored only
  EXPECT_EQ(c.peer.read(), "");
  c.peer.write(B({255, 253, 31}));
  EXPECT_FALSE(recv_now(*c.ch));
  EXPECT_EQ(hex(c.peer.read()), hex(B({255, 250, 31, 0, 255, 255, 0, 30, 255, 240})));
  c.ch->resize_pty(0, 40);  // a zero keeps the width
  EXPECT_EQ(hex(c.peer.read()), hex(B({255, 250, 31, 0, 255, 255, 0, 40, 255, 240})));
  c.ch->resize_pty(300, 50);
  EXPECT_EQ(hex(c.peer.read()), hex(B({255, 250, 31, 1, 44, 0, 50, 255, 240})));
}

TEST(Telnet, PendingInputIsAcknowledgedOnce) {
  Connected c;
  c.peer.read_exact(OPEN_80x24.size());
  c.ch->setblocking(false);
  int small = 4096;
  ::setsockopt(c.ch->fileno(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(c.peer.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // Fill the way to the peer, then queue input that needs conversion.
  std::string filler(4096, 'f');
  while (c.ch->send(filler) > 0) {
  }
  std::string line(100000, 'l');
  line += "\n";
  EXPECT_EQ(c.ch->send(line), 0u);
  EXPECT_EQ(c.ch->send(line), 0u);  // still queued: nothing acknowledged
  std::string got;
  size_t acked = 0;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (acked == 0 && std::chrono::steady_clock::now() < deadline) {
    got += c.peer.read(20);
    acked = c.ch->send(line);
  }
  EXPECT_EQ(acked, line.size());
  deadline = std::chrono::steady_clock::now() + 5s;
  while ((got.size() < 2 || got.substr(got.size() - 2) != "\r\n") && std::chrono::steady_clock::now() < deadline)
    got += c.peer.read(50);
  EXPECT_EQ(got.size() - got.find('l'), line.size() + 1);  // the line once, with CR LF
  EXPECT_EQ(got.substr(got.size() - 2), "\r\n");
}

TEST(Telnet, AutomaticSignIn) {
  {
    Connected c;
    c.peer.read_exact(OPEN_80x24.size());
    auto login = std::async(std::launch::async, [&] { c.ch->login("alice", "s3cr\xc3\xa9t", 5.0); });
    c.peer.write("Welcome\r\nhost login: ");
    EXPECT_EQ(c.peer.read_exact(7), "alice\r\n");
    c.peer.write("Password: ");
    EXPECT_EQ(c.peer.read_exact(9), "s3cr\xc3\xa9t\r\n");
    login.get();
    // What the server sends after the sign-in reaches the terminal; the prompts do not.
    c.peer.write("$ ");
    c.ch->setblocking(false);
    EXPECT_EQ(recv_now(*c.ch).value_or("?"), "$ ");
  }
  {
    // Only a password prompt: nothing is typed, the sign-in gives up at its deadline.
    Connected c;
    c.peer.read_exact(OPEN_80x24.size());
    c.peer.write("Password: ");
    auto t0 = std::chrono::steady_clock::now();
    c.ch->login("bob", "pw", 1.0);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms);
    EXPECT_EQ(c.peer.read(), "");
  }
  {
    // A user name with an empty password stops at the first read after the user name.
    Connected c;
    c.peer.read_exact(OPEN_80x24.size());
    auto login = std::async(std::launch::async, [&] { c.ch->login("carol", "", 10.0); });
    c.peer.write("Username : ");
    EXPECT_EQ(c.peer.read_exact(7), "carol\r\n");
    auto t0 = std::chrono::steady_clock::now();
    c.peer.write("Password: ");
    login.get();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_EQ(c.peer.read(), "");
  }
  {
    // A server that closes during the sign-in: the channel's first read is the end.
    Connected c;
    c.peer.read_exact(OPEN_80x24.size());
    c.peer.close();
    c.ch->login("dave", "pw", 5.0);
    c.ch->setblocking(false);
    EXPECT_EQ(recv_now(*c.ch).value_or("?"), "");
  }
}

TEST(Telnet, ConnectFailures) {
  Peer closed;  // a port nobody accepts on after this listener goes away
  int port = closed.port();
  { Peer gone; port = gone.port(); }
  EXPECT_THROW(TelnetChannel("127.0.0.1", port, 80, 24, 2.0), std::system_error);
  EXPECT_THROW(TelnetChannel("no-such-host.invalid", 23, 80, 24, 2.0), ResolveError);
}

// A server that keeps negotiating and never reads what we answer: past MAX_OWED owed bytes the
// channel reads nothing more (the server's bytes stay in the socket) and asks for writability;
// once the server reads, every answer arrives and reading goes on. One row per hostile behaviour.
TEST(Telnet, ServerThatNeverReadsIsNotReadEither) {
  struct Case {
    const char* what;
    std::string prefix, loop, answer;  // what the server sends once, then over and over; our answer to one loop
  };
  const std::vector<Case> cases = {
      {"DO/DONT BINARY", "", B({255, 253, 0, 255, 254, 0}), B({255, 251, 0, 255, 252, 0})},
      {"DO/DONT an unknown option", "", B({255, 253, 5, 255, 254, 5}), B({255, 252, 5})},
      {"TTYPE SEND", B({255, 253, 24}), B({255, 250, 24, 1, 255, 240}),
       B({255, 250, 24, 0}) + "xterm-256color" + B({255, 240})},
      {"DO/DONT NAWS", "", B({255, 253, 31, 255, 254, 31}),
       B({255, 251, 31, 255, 250, 31, 0, 80, 0, 24, 255, 240, 255, 252, 31})},
  };
  for (const auto& c : cases) {
    Connected conn;
    conn.ch->setblocking(false);
    conn.peer.read_exact(OPEN_80x24.size());
    std::string burst = c.prefix;
    while (burst.size() < 8 * telnet::MAX_OWED) burst += c.loop;
    size_t pushed = 0;
    bool stalled = false;
    for (int round = 0; round < 2000 && !stalled; ++round) {
      ssize_t n = ::send(conn.peer.fd(), burst.data() + pushed % burst.size(),
                         burst.size() - pushed % burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) pushed += size_t(n);
      try {
        conn.ch->recv(65536);
      } catch (const WouldBlock&) {
      }
      stalled = conn.ch->wants_write();
    }
    ASSERT_TRUE(stalled) << c.what;
    // Stalled: reads take nothing from the socket however often they are tried.
    int waiting_before = 0, waiting_after = 0;
    ::ioctl(conn.ch->fileno(), FIONREAD, &waiting_before);
    for (int i = 0; i < 50; ++i) EXPECT_THROW(conn.ch->recv(65536), WouldBlock) << c.what;
    ::ioctl(conn.ch->fileno(), FIONREAD, &waiting_after);
    EXPECT_GT(waiting_before, 0) << c.what;
    EXPECT_EQ(waiting_after, waiting_before) << c.what;
    // The server reads: the channel drains what it owes and reads again; the answers are whole.
    std::string got;
    int waiting_later = waiting_before;
    for (int i = 0; i < 100 && waiting_later >= waiting_before; ++i) {
      got += conn.peer.read(50);
      try {
        conn.ch->recv(65536);
      } catch (const WouldBlock&) {
      }
      ::ioctl(conn.ch->fileno(), FIONREAD, &waiting_later);
    }
    got += conn.peer.read(100);
    EXPECT_LT(waiting_later, waiting_before) << c.what << ": nothing more was read";
    ASSERT_GE(got.size(), c.answer.size()) << c.what;
    // Every answer is whole and in order (the first may be preceded by answers to the prefix).
    size_t first = got.find(c.answer);
    ASSERT_NE(first, std::string::npos) << c.what;
    size_t whole = (got.size() - first) / c.answer.size();
    for (size_t i = 0; i < whole; ++i)
      ASSERT_EQ(got.compare(first + i * c.answer.size(), c.answer.size(), c.answer), 0) << c.what << " answer " << i;
    conn.ch->close();
  }
}
