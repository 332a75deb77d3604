// The first line a double prints on standard output when it listens: one JSON object (port, base URL,
// certificate authority...). Shared by the doubles' C++ starters.
#pragma once
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "core/spawn.hpp"

namespace doubles {

// read_ready_line: waits up to 30 s for the child's first line and parses it; throws naming `what`
// when the child ends first or stays silent.
inline nlohmann::ordered_json read_ready_line(qv::Child& child, const std::string& what) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error(what + " did not start");
    pollfd p{child.stdout_fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[512];
    ssize_t n = ::read(child.stdout_fd(), buf, sizeof buf);
    if (n <= 0) throw std::runtime_error(what + " ended before its ready line");
    line.append(buf, static_cast<size_t>(n));
  }
  return nlohmann::ordered_json::parse(line.substr(0, line.find('\n')));
}

}  // namespace doubles
