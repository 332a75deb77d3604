// The one way to an SSH server: the destination reached directly, through a jump host's forwarded
// channel, or through a WireGuard tunnel, each hop with its credentials and the same time-outs.
// Terminals dial any route; the multi-host runner and the assistant's approved commands dial direct
// routes only, having refused the other ways by their own rules (check_ways). Blocking: worker
// threads only. Nothing here logs.
#pragma once
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/models_terminal.hpp"
#include "term/host_params.hpp"
#include "term/ssh/hostkeys.hpp"

namespace qv::term {

class SshConnection;
class HostKeyPolicy;
namespace wg {
class WgTunnel;
}

// DIAL_TIMEOUT: the TCP connect, SSH banner and authentication of each hop, the jump host's
// forwarded channel, the tunnel's dial and the shell channel; a terminal's Telnet connect too.
constexpr std::chrono::milliseconds DIAL_TIMEOUT{15000};
// KEEPALIVE: the keep-alive interval of every connection a dial opens.
constexpr std::chrono::milliseconds KEEPALIVE{15000};

// DialHop: one SSH hop and the credentials offered there (the key first, then the password).
struct DialHop {
  hosts::ConnParams params;
  std::optional<std::string> password;
  std::optional<SshKey> key;
};

// DialRoute: the destination and the way there: through the jump host when there is one, else
// through a tunnel of wg_config when that is not empty, else directly.
struct DialRoute {
  DialHop dest;
  std::optional<DialHop> jump;
  std::string wg_config;
};

// Dialed: the authenticated connection to the destination and what carries it.
struct Dialed {
  std::shared_ptr<SshConnection> conn, jump;
  std::shared_ptr<wg::WgTunnel> tunnel;
  // close: ends the connection, the jump connection and the tunnel. Never throws.
  void close() noexcept;
};

// DialFailed: a dial that failed at one step: `hop` "jump" (the jump host or its forwarded channel)
// or "dest" (the tunnel or the destination), `step` the step's log name, `cause` what it threw
// (SshError, HostKeyUnknown, HostKeyMismatch, wg::WgError, std::system_error, ...).
struct DialFailed : std::runtime_error {
  DialFailed(std::string hop, std::string step, std::exception_ptr cause)
      : std::runtime_error("dial failed"), hop(std::move(hop)), step(std::move(step)), cause(cause) {}
  std::string hop, step;
  std::exception_ptr cause;
};

// dial: the route's connections in order, host keys checked by policy. Throws DialFailed; whatever
// the dial opened is closed again then.
Dialed dial(const DialRoute& route, const std::shared_ptr<HostKeyPolicy>& policy);

// Ways: the ways besides the direct one that a caller lets a stored host be reached.
struct Ways {
  bool jump = false;
  bool tunnel = false;
};

// WayRefused: a stored host is reached a way its caller does not allow.
struct WayRefused : std::runtime_error {
  enum class Kind { Tunnel, Jump };
  explicit WayRefused(Kind kind) : std::runtime_error("way refused"), kind(kind) {}
  Kind kind;
};

// check_ways: refuses a host whose own SSH settings hold a tunnel configuration (checked first; the
// stored default tunnel is not consulted), then one with a jump host, unless allowed. A jump
// reference to a missing host raises the look-up's HostLookupError (hop Jump).
void check_ways(const Host& host, Ways allowed);

// hop_name: address and port as logs write them ("[v6]:port" for an IPv6 address).
std::string hop_name(const std::string& address, int port);

}  // namespace qv::term
