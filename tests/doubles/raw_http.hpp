// RawHttpServer: a loopback HTTP server for tests of HTTP clients. One thread accepts connections on
// a loopback address, reads each request's head (and its body, by Content-Length), counts it, and
// hands the socket to the test's responder, which writes whatever the test needs: a normal reply, an
// oversized one, headers and then a trickle, or bytes that are no HTTP at all. The socket is closed
// after the responder returns.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace qvtest {

class RawHttpServer {
 public:
  using Responder = std::function<void(int fd, const std::string& request)>;

  // addr: a loopback address; port 0 lets the system choose one.
  explicit RawHttpServer(Responder responder, std::string addr = "127.0.0.1", int port = 0)
      : responder_(std::move(responder)), addr_(std::move(addr)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, addr_.c_str(), &sa.sin_addr) != 1 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(fd_, 16) != 0) {
      ::close(fd_);
      throw std::runtime_error("RawHttpServer: cannot listen on " + addr_);
    }
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~RawHttpServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  int port() const { return port_; }
  // hits: requests read so far.
  int hits() const { return hits_.load(); }
  // url: "http://ADDR:PORT" followed by path.
  std::string url(const std::string& path = "/") const { return "http://" + addr_ + ":" + std::to_string(port_) + path; }
  bool stopping() const { return stopping_.load(); }

  // read_request: one HTTP message from the socket, its head and its body by Content-Length (a
  // request, or a reply read by a relay).
  static std::string read_request(int c) {
    std::string in;
    char buf[4096];
    size_t head_end = std::string::npos;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return in;
      in.append(buf, size_t(n));
    }
    size_t want = 0;
    for (const char* name : {"Content-Length:", "content-length:"}) {
      auto at = in.find(name);
      if (at != std::string::npos && at < head_end) want = std::stoul(in.substr(at + 15));
    }
    while (in.size() < head_end + 4 + want) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, size_t(n));
    }
    return in;
  }

  // send_all: writes everything; false when the peer has gone.
  static bool send_all(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += size_t(n);
    }
    return true;
  }

  // reply: a whole reply with a Content-Length.
  static std::string reply(int status, const std::string& body, const std::string& extra_headers = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nContent-Type: application/json\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
  }

 private:
  void serve() {
    while (!stopping_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stopping_) return;
        continue;
      }
      std::string req = read_request(c);
      ++hits_;
      responder_(c, req);
      ::shutdown(c, SHUT_WR);
      ::close(c);
    }
  }

  Responder responder_;
  std::string addr_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> hits_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// trickle: a reply's headers announcing `length` bytes, then `step` bytes every `every` until the
// peer goes away, the server stops, or `limit` has passed (a server that is slow, not dead).
inline void trickle(int fd, const RawHttpServer& server, size_t length, size_t step, std::chrono::milliseconds every,
                    std::chrono::milliseconds limit) {
  if (!RawHttpServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                       std::to_string(length) + "\r\n\r\n"))
    return;
  auto end = std::chrono::steady_clock::now() + limit;
  size_t sent = 0;
  while (!server.stopping() && sent < length && std::chrono::steady_clock::now() < end) {
    if (!RawHttpServer::send_all(fd, std::string(step, ' '))) return;
    sent += step;
    std::this_thread::sleep_for(every);
  }
}

}  // namespace qvtest
