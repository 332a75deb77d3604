// The Telnet client's reading of a peer's bytes (option negotiation, subnegotiation, data) over a
// loopback connection: any stream is read to its end without a fault, and the client's answers
// are drained.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fuzz_common.hpp"
#include "term/channel.hpp"
#include "term/telnet.hpp"

namespace {

struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::listen(fd, 16);
    port = ntohs(a.sin_port);
  }
};

void drain(int fd) {
  char buf[65536];
  while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Listener lst;
  qv::term::TelnetChannel ch("127.0.0.1", lst.port, 80, 24, 2.0);
  int peer = ::accept4(lst.fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (peer < 0) std::abort();
  size_t off = 0;
  while (off < size) {
    ssize_t n = ::send(peer, data + off, size - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += size_t(n);
    drain(peer);
  }
  ::shutdown(peer, SHUT_WR);
  ch.settimeout(1.0);
  for (;;) {
    drain(peer);
    try {
      if (ch.recv(4096).empty()) break;
    } catch (const qv::term::WouldBlock&) {
      pollfd p{ch.fileno(), POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) break;
    }
  }
  ch.resize_pty(100, 30);
  drain(peer);
  ch.close();
  ::close(peer);
  return 0;
}
