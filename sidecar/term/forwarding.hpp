// Port forwarding over an open SSH terminal session. LOOPBACK_BINDS is shared by the vault's
// validation of local rules and the forwarding runtime, so what is stored and what is bound never
// differ.
#pragma once
#include <array>
#include <string_view>

namespace qv::term::forwarding {

// LOOPBACK_BINDS: the only bind addresses a local ("L") rule may listen on (empty means 127.0.0.1).
inline constexpr std::array<std::string_view, 4> LOOPBACK_BINDS = {"", "localhost", "::1", "127.0.0.1"};

// is_loopback_bind: whether addr is exactly one of LOOPBACK_BINDS.
constexpr bool is_loopback_bind(std::string_view addr) {
  for (auto b : LOOPBACK_BINDS)
    if (b == addr) return true;
  return false;
}

}  // namespace qv::term::forwarding
