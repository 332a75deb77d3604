// The port-forwarding runtime: local ("L") and remote ("R") rules of a host, run over the SSH
// transport of an open terminal session. A rule owns no thread: its listener (local rules) or its
// server port's route (remote rules) and every forwarded connection are served by the connection's
// I/O thread, which bridges each connection's socket to its channel (SshConnection::forward_local,
// forward_remote). Stopping closes the listener or route and the live connections at once.
#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>


namespace qv::term {
class SshConnection;
class Part;
}  // namespace qv::term

namespace qv::term::forwarding {

using ojson = nlohmann::ordered_json;

// STOP_TIMEOUT: how long a rule's stop waits for the I/O thread, and for the server to cancel a
// remote forward.
constexpr std::chrono::milliseconds STOP_TIMEOUT{2000};
constexpr int LISTEN_BACKLOG = 64;
constexpr std::chrono::milliseconds LOCAL_CONNECT_TIMEOUT{10000};  // a remote rule's local target

// ForwardStatus: the outcome of starting one rule.
struct ForwardStatus {
  std::string label;
  std::string type;  // "L", "R", another rule's pf_type, or "?"
  bool ok = false;
  std::optional<std::string> error;
  ojson json() const;  // {label, type, ok, error}
};

// Handle: a running rule; stop() (also close()) ends it once and never throws. It may wait for the
// connection's I/O thread and the server: call it on a worker, never on the event loop.
class Handle;
using HandlePtr = std::shared_ptr<Handle>;

// start_forward: starts one rule (the PFRule record's fields: label, pf_type, bound_address,
// local_port, hostname, remote_port). Never throws.
std::pair<HandlePtr, ForwardStatus> start_forward(const std::shared_ptr<SshConnection>& transport, const ojson& rule);

struct Started {
  std::vector<HandlePtr> handles;       // the running rules
  std::vector<ForwardStatus> statuses;  // one per rule, in rule order
  // parts: the handles as session parts (a terminal session closes them before its transport).
  std::vector<std::shared_ptr<Part>> parts() const;
  ojson statuses_json() const;
};
// start_all: starts the rules in order. Never throws.
Started start_all(const std::shared_ptr<SshConnection>& transport, const std::vector<ojson>& rules);

// stop_all: stops each handle in order; errors ignored; safe to call twice or with an empty list.
// Must run before the session's SSH client closes (a remote rule's cancel needs the transport). May
// wait (see Handle).
void stop_all(const std::vector<HandlePtr>& handles) noexcept;

// Queries on a running rule (tests and the terminal pane's needs).
// local_port_of: the local port a running "L" rule listens on, else none.
std::optional<int> local_port_of(const HandlePtr& h);
// remote_port_of: the server-side port of a running "R" rule, else none.
std::optional<int> remote_port_of(const HandlePtr& h);
void stop(const HandlePtr& h) noexcept;

}  // namespace qv::term::forwarding
