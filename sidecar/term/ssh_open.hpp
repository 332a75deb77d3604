// An SSH terminal's connect sequence: the dial (term/dial.hpp) with the host keys the user accepted
// for this attempt, the shell channel, the host's startup snippet and its port-forwarding rules.
// Blocking: worker threads only. Logs only a failed startup snippet.
#pragma once
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "term/channel.hpp"
#include "term/dial.hpp"
#include "term/forward.hpp"
#include "term/registry.hpp"

namespace qv::term {

class SshChannel;
class SshConnection;

// SshOpenPlan: everything the sequence needs, resolved before any network traffic.
struct SshOpenPlan {
  DialRoute route;
  std::set<std::string> accepted;                   // host specs whose unknown key the user accepted
  std::map<std::string, std::string> accepted_fps;  // known-hosts name -> the fingerprint accepted
  std::optional<std::string> snippet;               // typed into the shell once it is open
  std::vector<ojson> rules;                         // the host's port-forwarding rules
  int cols = 80, rows = 24;
};

// SshOpened: the connections, the shell channel and the forwards started.
struct SshOpened {
  Dialed dialed;
  std::shared_ptr<SshChannel> channel;
  forwarding::Started forwards;
};

// SHELL_STEP: the `hop` of a DialFailed thrown when the shell channel could not be opened on the
// authenticated destination.
inline constexpr const char* SHELL_STEP = "shell";

// open_ssh: the sequence. Throws DialFailed (hop "jump", "dest" or SHELL_STEP); whatever it opened
// is closed again then. A snippet that cannot be sent is dropped (the session goes on); a forward
// that cannot start is reported in `forwards`.
SshOpened open_ssh(const SshOpenPlan& plan);

// SshTerminal: an SSH shell channel behind the terminal channel contract.
class SshTerminal final : public TerminalChannel {
 public:
  explicit SshTerminal(std::shared_ptr<SshChannel> ch) : ch_(std::move(ch)) {}
  int fileno() override;
  void setblocking(bool flag) override;
  void settimeout(double seconds) override;
  std::string recv(size_t n) override;
  size_t send(std::string_view data) override;
  void resize_pty(int width, int height) override;
  void close() override;
  bool exit_status_ready() override;
  int recv_exit_status() override;

 private:
  std::shared_ptr<SshChannel> ch_;
};

// SshPart: an SSH connection as a part of a session (the `client` or `jump_client` of an SSH
// terminal; the SFTP side opens its clients over the `client`).
struct SshPart final : Part {
  explicit SshPart(std::shared_ptr<SshConnection> c) : conn(std::move(c)) {}
  void close() noexcept override;
  std::shared_ptr<SshConnection> conn;
};

// TunnelPart: a WireGuard tunnel as a part of a session.
struct TunnelPart final : Part {
  explicit TunnelPart(std::shared_ptr<wg::WgTunnel> t) : tunnel(std::move(t)) {}
  void close() noexcept override;
  std::shared_ptr<wg::WgTunnel> tunnel;
};

// failure_kind: a failure of the sequence told by its kind, for a log line (never an exception's own
// text, which may quote a server; the tunnel's texts are fixed and carry nothing secret).
std::string failure_kind(std::exception_ptr ep);

}  // namespace qv::term
