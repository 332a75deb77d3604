// Name resolution for the fuzz targets that reach the outbound guard: each name resolves to two
// addresses picked by its hash (loopback, private, public, link-local, mapped, unspecified), and one
// name in six fails to resolve.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/egress.hpp"

namespace qvfuzz {

inline std::optional<std::vector<std::string>> hashed_resolve(const std::string& host) {
  static const char* const ADDRS[] = {"127.0.0.1",   "10.1.2.3",         "93.184.216.34", "::1",    "fe80::1%eth0",
                                      "2001:db8::1", "::ffff:127.0.0.1", "100.64.0.1",    "0.0.0.0"};
  constexpr size_t N = sizeof ADDRS / sizeof *ADDRS;
  size_t h = std::hash<std::string>{}(host);
  if (h % 6 == 0) return std::nullopt;
  return std::vector<std::string>{ADDRS[h % N], ADDRS[(h / N) % N]};
}

// Installs hashed_resolve as the outbound guard's resolver (from LLVMFuzzerInitialize).
inline void use_hashed_resolver() { qv::egress::set_resolver(hashed_resolve); }

}  // namespace qvfuzz
