// Shared helpers of the SSH integration tests: connections to a test sshd with its host key
// trusted, a small TCP echo server, and reading a channel until a marker or its end.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "harness/loopback.hpp"
#include "harness/sshd.hpp"
#include "term/ssh/hostkeys.hpp"
#include "term/ssh/connection.hpp"
#include "term/ssh/sftp.hpp"

namespace qvtest {

using namespace std::chrono_literals;
namespace term = qv::term;

inline std::shared_ptr<term::KnownHosts> trusting(const Sshd& d) {
  auto kh = std::make_shared<term::KnownHosts>();
  kh->add(term::host_spec("127.0.0.1", d.port()), d.host_key_type(), d.host_key_blob());
  return kh;
}

inline term::ConnectOptions opts_for(const Sshd& d) {
  term::ConnectOptions o;
  o.host = "127.0.0.1";
  o.port = d.port();
  o.username = d.user();
  o.password = d.password();
  o.host_keys = trusting(d);
  return o;
}

inline std::shared_ptr<term::SshConnection> connect_password(const Sshd& d) {
  return term::SshConnection::connect(opts_for(d));
}

// read_until: reads the channel in steps until the text holds marker (empty: until end of stream)
// or the time runs out; returns all that was read.
inline std::string read_until(term::SshChannel& ch, const std::string& marker,
                              std::chrono::milliseconds limit = 10s) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while ((marker.empty() || got.find(marker) == std::string::npos) && std::chrono::steady_clock::now() < deadline) {
    if (!ch.wait_readable(100ms)) continue;
    try {
      std::string s = ch.recv(65536);
      if (s.empty()) break;
      got += s;
    } catch (const term::ChannelTimeout&) {
    }
  }
  return got;
}

// read_all: reads stdout until end of stream.
inline std::string read_all(term::SshChannel& ch, std::chrono::milliseconds limit = 20s) {
  return read_until(ch, "", limit);
}

// EchoServer: a loopback TCP server that sends back what it receives, one thread per client.
class EchoServer {
 public:
  EchoServer() {
    th_ = std::thread([this] {
      for (;;) {
        int c = ::accept(l_.fd, nullptr, nullptr);
        if (c < 0) return;
        clients_.emplace_back([c] {
          char buf[16384];
          for (;;) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            for (ssize_t off = 0; off < n;) {
              ssize_t w = ::send(c, buf + off, size_t(n - off), MSG_NOSIGNAL);
              if (w <= 0) break;
              off += w;
            }
          }
          ::close(c);
        });
      }
    });
  }
  ~EchoServer() {
    ::shutdown(l_.fd, SHUT_RDWR);
    th_.join();
    for (auto& t : clients_) t.join();
  }
  uint16_t port() const { return l_.port; }

 private:
  LoopbackListener l_;
  std::thread th_;
  std::vector<std::thread> clients_;
};

}  // namespace qvtest
