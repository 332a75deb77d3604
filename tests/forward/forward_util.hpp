// Shared helpers of the forwarding tests: rules, loopback connections, a busy port, and a checked
// round trip of pseudo-random bytes through an echo server behind a forward.
#pragma once
#include <poll.h>

#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "ssh/ssh_util.hpp"

namespace fwtest {

using ojson = nlohmann::ordered_json;

inline ojson rule(std::string type, ojson bind, ojson lport, ojson host, ojson rport, std::string label = "r") {
  return ojson{{"label", label}, {"pf_type", type},   {"bound_address", bind},
               {"local_port", lport}, {"hostname", host}, {"remote_port", rport}};
}

inline int dial(int port) { return qvtest::dial_loopback(port); }

// A listener on 127.0.0.1 (to make a port busy).
struct Busy : qvtest::LoopbackListener {
  Busy() : LoopbackListener(1) {}
};

inline uint64_t fnv(uint64_t h, const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) h = (h ^ uint8_t(p[i])) * 1099511628211ull;
  return h;
}

// echo_roundtrip: sends total pseudo-random bytes to port (an echo behind a forward) while reading
// them back; true when every byte came back unchanged.
inline bool echo_roundtrip(int port, size_t total) {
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
inline bool listening(int port) {
  int fd = dial(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace fwtest
