// The port-forwarding runtime: local ("L") and remote ("R") rules of a host, run over the SSH
// transport of an open terminal session on threads of their own (an accept thread per local rule, a
// pump thread per forwarded connection, the connection's dispatcher thread for incoming remote
// channels). Stopping is bounded: every thread is joined for at most JOIN_TIMEOUT.
#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "term/forwarding.hpp"

namespace qv::term {
class SshConnection;
class Part;
}  // namespace qv::term

namespace qv::term::forwarding {

using ojson = nlohmann::ordered_json;

constexpr size_t RECV_SIZE = 32768;                    // largest read per side and step of a pump
constexpr std::chrono::milliseconds SELECT_TIMEOUT{1000};  // a pump's wait; a listener's accept time-out
constexpr std::chrono::milliseconds JOIN_TIMEOUT{2000};    // the wait for each thread when a rule stops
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

// Handle: a running rule; stop() (also close()) ends it once, never throws, waits boundedly.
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
// Must run before the session's SSH client closes (a remote rule's cancel needs the transport).
void stop_all(const std::vector<HandlePtr>& handles) noexcept;

// Queries on a running rule (tests and the terminal pane's needs).
// local_port_of: the local port a running "L" rule listens on, else none.
std::optional<int> local_port_of(const HandlePtr& h);
// remote_port_of: the server-side port of a running "R" rule, else none.
std::optional<int> remote_port_of(const HandlePtr& h);
void stop(const HandlePtr& h) noexcept;

}  // namespace qv::term::forwarding
