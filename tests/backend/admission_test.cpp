// What the backend's two listeners let in before and after admission, driven through the real
// binary with a hand-written WebSocket client: foreign web origins are refused at the handshake, a
// first message past the admission limit is refused without being buffered, and a signed-in client
// that floods or never reads its replies is closed before it can grow the backend.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "harness/loopback.hpp"
#include "harness/sidecar.hpp"
#include "harness/signed_in.hpp"

using namespace qvtest;
using namespace std::chrono_literals;

namespace {

// MEMORY_FIGURES_MEAN_SOMETHING: false in a build with AddressSanitizer, whose allocator keeps freed
// blocks in quarantine (hundreds of megabytes) and pads every block, so that a backend's resident
// size there says nothing of what it holds; the bounds below are checked in the other builds.
// (gcc says so with __SANITIZE_ADDRESS__, clang through __has_feature.)
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(QV_ADDRESS_SANITIZER)
constexpr bool MEMORY_FIGURES_MEAN_SOMETHING = false;
#else
constexpr bool MEMORY_FIGURES_MEAN_SOMETHING = true;
#endif


// RawWs: a WebSocket client over a plain socket, so that a test can send what no library would
// (any Origin, a frame announced larger than it is sent, requests without ever reading).
class RawWs {
 public:
  explicit RawWs(uint16_t port) : port_(port), fd_(dial_loopback(port)) {}
  ~RawWs() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawWs(const RawWs&) = delete;

  // handshake: sends the upgrade request (with an Origin header per entry of origins) and answers
  // the response's status code (0 when none came).
  int handshake(const std::vector<std::string>& origins = {}) {
    std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    for (const auto& o : origins) req += "Origin: " + o + "\r\n";
    req += "\r\n";
    if (!write_all(req)) return 0;
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && read_exact(&c, 1, 5000)) head.push_back(c);
    if (head.size() < 12 || head.rfind("HTTP/1.1 ", 0) != 0) return 0;
    return std::atoi(head.c_str() + 9);
  }

  // frame_header: a masked (key 0, so the payload goes as it is) frame header for len bytes.
  static std::string frame_header(uint8_t opcode, uint64_t len) {
    std::string h;
    h.push_back(static_cast<char>(0x80 | opcode));
    if (len < 126) {
      h.push_back(static_cast<char>(0x80 | len));
    } else if (len < 65536) {
      h.push_back(static_cast<char>(0x80 | 126));
      for (int s = 8; s >= 0; s -= 8) h.push_back(static_cast<char>((len >> s) & 0xff));
    } else {
      h.push_back(static_cast<char>(0x80 | 127));
      for (int s = 56; s >= 0; s -= 8) h.push_back(static_cast<char>((len >> s) & 0xff));
    }
    h.append(4, '\0');
    return h;
  }
  bool send_text(const std::string& s) { return write_all(frame_header(1, s.size()) + s); }

  // write_all: the whole text, blocking; false once the backend ended the connection.
  bool write_all(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += size_t(n);
    }
    return true;
  }
  // write_some: as much of s as the socket takes within ms; the count written, -1 once the
  // backend ended the connection.
  ssize_t write_some(std::string_view s, int ms) {
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, ms) <= 0) return 0;
    if (p.revents & (POLLERR | POLLHUP)) return -1;
    ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN ? 0 : -1;
    return n;
  }

  // Frame: one message from the backend (close frames included).
  struct Frame {
    uint8_t opcode = 0;
    std::string payload;
  };
  std::optional<Frame> read_frame(int ms = 5000) {
    uint8_t h[2];
    if (!read_exact(h, 2, ms)) return std::nullopt;
    uint64_t len = h[1] & 0x7f;
    if (len >= 126) {
      uint8_t ext[8];
      size_t n = len == 126 ? 2 : 8;
      if (!read_exact(ext, n, ms)) return std::nullopt;
      len = 0;
      for (size_t i = 0; i < n; ++i) len = (len << 8) | ext[i];
    }
    Frame f;
    f.opcode = h[0] & 0x0f;
    f.payload.resize(len);
    if (len && !read_exact(f.payload.data(), len, ms)) return std::nullopt;
    return f;
  }
  // close_code: reads frames until the close frame and answers its code (0 when none came).
  int close_code(std::string* reason = nullptr, int ms = 5000) {
    while (auto f = read_frame(ms)) {
      if (f->opcode != 8) continue;
      if (f->payload.size() < 2) return 0;
      if (reason) *reason = f->payload.substr(2);
      return (uint8_t(f->payload[0]) << 8) | uint8_t(f->payload[1]);
    }
    return 0;
  }
  // ended: the backend closed the socket (what it had sent is read and dropped).
  bool ended(int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buf[65536];
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
    }
    return false;
  }
  int fd() const { return fd_; }

 private:
  bool read_exact(void* out, size_t n, int ms) {
    auto* p = static_cast<char*>(out);
    size_t got = 0;
    while (got < n) {
      pollfd q{fd_, POLLIN, 0};
      if (::poll(&q, 1, ms) <= 0) return false;
      ssize_t r = ::recv(fd_, p + got, n - got, 0);
      if (r <= 0) return false;
      got += size_t(r);
    }
    return true;
  }
  uint16_t port_;
  int fd_;
};

// admitted: a raw control connection that presented the token and read the connected event.
std::unique_ptr<RawWs> admitted(const Sidecar& sc) {
  auto ws = std::make_unique<RawWs>(sc.port());
  EXPECT_EQ(ws->handshake(), 101);
  EXPECT_TRUE(ws->send_text(ojson{{"token", sc.token()}}.dump()));
  auto f = ws->read_frame();
  EXPECT_TRUE(f && f->payload == R"({"event": "connected"})");
  return ws;
}

uint16_t port_of(const std::string& ws_url) {
  return static_cast<uint16_t>(std::stoi(ws_url.substr(ws_url.rfind(':') + 1)));
}

}  // namespace

TEST(Admission, PagesOriginsOnlyAndSmallFirstMessageOnBothListeners) {
  SignedIn b;
  auto opened = b.ctl->result("term.open_local");
  const uint16_t data_port = port_of(opened["ws_url"]);
  struct Case {
    std::vector<std::string> origins;
    int status;
  };
  const std::vector<Case> cases = {
      {{}, 101},
      {{"quorvane://localhost"}, 101},
      {{"http://127.0.0.1:41234"}, 101},
      {{"http://127.0.0.1"}, 101},
      {{"http://127.3.0.9:8080"}, 101},
      {{"http://[::1]:5173"}, 101},
      {{"https://evil.example"}, 403},
      {{"http://evil.example"}, 403},
      {{"null"}, 403},
      {{""}, 403},
      {{"http://127.0.0.1.evil.example"}, 403},
      {{"http://127.0.0.1:80@evil.example"}, 403},
      {{"http://127.0.0.1:99999x"}, 403},
      {{"https://127.0.0.1:8443"}, 403},
      {{"http://localhost:5173"}, 403},
      {{"quorvane://localhost.evil"}, 403},
      {{"QUORVANE://evil"}, 403},
      {{"quorvane://localhost", "https://evil.example"}, 403},
  };
  for (uint16_t port : {b.sc->port(), data_port}) {
    for (const auto& c : cases) {
      RawWs ws(port);
      std::string label = (c.origins.empty() ? "(none)" : c.origins.front()) + " on " + std::to_string(port);
      EXPECT_EQ(ws.handshake(c.origins), c.status) << label;
      if (c.status == 403) EXPECT_TRUE(ws.ended(5000)) << label;
    }
  }
  // The first message may hold a few kilobytes on both listeners: a token message padded to the
  // limit is admitted, one byte more is refused with the listener's own close.
  auto padded = [](ojson msg, size_t size) {
    msg["pad"] = "";
    msg["pad"] = std::string(size - msg.dump().size(), 'p');
    return msg.dump();
  };
  {
    RawWs at_limit(b.sc->port());
    ASSERT_EQ(at_limit.handshake(), 101);
    ASSERT_TRUE(at_limit.send_text(padded(ojson{{"token", b.sc->token()}}, 4096)));
    auto f = at_limit.read_frame();
    EXPECT_TRUE(f && f->payload == R"({"event": "connected"})");
    RawWs past(b.sc->port());
    ASSERT_EQ(past.handshake(), 101);
    ASSERT_TRUE(past.send_text(padded(ojson{{"token", b.sc->token()}}, 4097)));
    std::string reason;
    EXPECT_EQ(past.close_code(&reason), 1008);
    EXPECT_EQ(reason, "Unauthorized");
    RawWs data_past(data_port);
    ASSERT_EQ(data_past.handshake(), 101);
    ASSERT_TRUE(data_past.send_text(
        padded(ojson{{"session_id", opened["session_id"]}, {"ws_token", opened["ws_token"]}}, 4097)));
    EXPECT_EQ(data_past.close_code(&reason), 1008);
    EXPECT_EQ(reason, "bad handshake");
  }
  // The session was not disturbed by the refused handshakes: its own page still attaches.
  RawWs page(data_port);
  ASSERT_EQ(page.handshake({"quorvane://localhost"}), 101);
  ASSERT_TRUE(page.send_text(ojson{{"session_id", opened["session_id"]}, {"ws_token", opened["ws_token"]}}.dump()));
  ASSERT_TRUE(page.send_text("echo or\"\"igin-ok\n"));
  std::string seen;
  while (seen.find("origin-ok") == std::string::npos) {
    auto f = page.read_frame(10000);
    ASSERT_TRUE(f) << seen;
    seen += f->payload;
  }
}

TEST(Admission, OversizedFirstFramesAreNotBuffered) {
  // Fifty connections each announce a 16 MiB first message and push it; before admission the
  // backend may hold only a few kilobytes of each.
  constexpr int CONNECTIONS = 50;
  constexpr uint64_t FRAME = 16 * 1024 * 1024;
  Sidecar sc;
  {
    Control warm(sc);
    EXPECT_EQ(warm.result("health.ping"), "pong");
  }
  std::this_thread::sleep_for(300ms);
  const long idle = rss_kib(sc.pid());
  std::vector<std::unique_ptr<RawWs>> conns;
  std::vector<uint64_t> sent(CONNECTIONS, 0);
  std::vector<bool> done(CONNECTIONS, false);
  for (int i = 0; i < CONNECTIONS; ++i) {
    conns.push_back(std::make_unique<RawWs>(sc.port()));
    ASSERT_EQ(conns.back()->handshake(), 101);
    ASSERT_TRUE(conns.back()->write_all(RawWs::frame_header(1, FRAME)));
  }
  // Push until every frame is sent whole, or the backend stopped taking it, answered or closed.
  const std::string chunk(256 * 1024, 'x');
  long peak = idle;
  auto deadline = std::chrono::steady_clock::now() + 40s;
  int open = CONNECTIONS;
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    bool progress = false;
    for (int i = 0; i < CONNECTIONS; ++i) {
      if (done[i]) continue;
      pollfd p{conns[i]->fd(), POLLIN, 0};
      ssize_t n = ::poll(&p, 1, 0) > 0 ? -1 : conns[i]->write_some(std::string_view(chunk).substr(0, std::min<uint64_t>(chunk.size(), FRAME - sent[i])), 0);
      if (n > 0) {
        sent[i] += uint64_t(n);
        progress = true;
      }
      if (n < 0 || sent[i] == FRAME) {
        done[i] = true;
        --open;
      }
    }
    peak = std::max(peak, rss_kib(sc.pid()));
    if (!progress) std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(500ms);
  peak = std::max(peak, rss_kib(sc.pid()));
  std::printf("backend memory: idle %ld KiB, with %d oversized first frames %ld KiB (+%ld KiB)\n", idle, CONNECTIONS,
              peak, peak - idle);
  EXPECT_LT(peak - idle, 50 * 1024) << "the backend buffered the oversized first frames";
  // Each refused connection is told so with the token check's own close.
  std::string reason;
  EXPECT_EQ(conns.front()->close_code(&reason), 1008);
  EXPECT_EQ(reason, "Unauthorized");
  conns.clear();
  // The backend goes on serving, and a first message of normal size is still admitted.
  Control after(sc);
  EXPECT_EQ(after.result("health.ping"), "pong");
}

TEST(ControlBounds, RequestsInFlightPastTheBoundClose1008) {
  // A cloud API that accepts and never answers keeps every auth.login running.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  SidecarOptions o;
  o.env["QUORVANE_API_BASE_URL"] = "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/api/";
  Sidecar sc(o);
  auto ws = admitted(sc);
  int sent = 0;
  for (; sent < 400; ++sent) {
    ojson req = {{"id", sent}, {"method", "auth.login"}, {"params", {{"email", "a@b.io"}, {"password", "x"}}}};
    if (!ws->send_text(req.dump())) break;
  }
  std::string reason;
  EXPECT_EQ(ws->close_code(&reason, 10000), 1008);
  EXPECT_EQ(reason, "too many requests");
  // Only this connection ends; another one is served.
  Control other(sc);
  EXPECT_EQ(other.result("health.ping"), "pong");
}

TEST(ControlBounds, ClientThatNeverReadsIsClosedAndFreed) {
  // Two floods from a client that never reads its replies: many replies with 60 KB ids (the
  // in-flight bound), and a few replies of 6 MB (the reply-bytes bound; each request and its reply
  // are held several times over while they are parsed and written). The backend stays bounded,
  // closes the connection, and keeps nothing of it.
  struct Flood {
    const char* what;
    size_t id_size;
    int requests;
    long bound_kib;  // the backend's growth allowed while the flood goes on
  };
  for (const Flood& fl : {Flood{"60 KB ids", 60 * 1000, 6000, 100 * 1024},
                          Flood{"6 MB ids", 6 * 1000 * 1000, 80, 320 * 1024}}) {
    SignedIn b;
    std::this_thread::sleep_for(300ms);
    const long idle = rss_kib(b.sc->pid());
    auto ws = admitted(*b.sc);
    long peak = idle;
    size_t off = 0;
    std::string pending;
    int queued = 0;
    bool closed = false;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!closed && std::chrono::steady_clock::now() < deadline) {
      if (off == pending.size()) {
        if (queued == fl.requests) break;
        ojson req = {{"id", std::string(fl.id_size, 'i')}, {"method", "health.ping"}};
        std::string text = req.dump();
        pending = RawWs::frame_header(1, text.size()) + text;
        off = 0;
        ++queued;
      }
      ssize_t n = ws->write_some(std::string_view(pending).substr(off), 100);
      if (n < 0) closed = true;
      else off += size_t(n);
      peak = std::max(peak, rss_kib(b.sc->pid()));
    }
    // Whatever the flood reached, the backend must have ended the connection by now.
    EXPECT_TRUE(closed || ws->ended(10000)) << fl.what << ": connection still open after " << queued;
    peak = std::max(peak, rss_kib(b.sc->pid()));
    ws.reset();
    std::printf("%s: backend idle %ld KiB, peak %ld KiB (+%ld KiB) after %d requests\n", fl.what, idle, peak,
                peak - idle, queued);
    if (MEMORY_FIGURES_MEAN_SOMETHING) {
      EXPECT_LT(peak - idle, fl.bound_kib) << fl.what;
      // The connection's queue is gone with it.
      EXPECT_TRUE(wait_until([&] { return rss_kib(b.sc->pid()) - idle < 40 * 1024; }, 10s))
          << fl.what << ": " << rss_kib(b.sc->pid()) - idle << " KiB kept";
    }
    EXPECT_EQ(b.ctl->result("health.ping"), "pong") << fl.what;
  }
}
