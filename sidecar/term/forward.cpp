// The port-forwarding runtime. Each rule is a Handle that names its forward on the SSH connection;
// the connection's I/O thread does the accepting, connecting and bridging.
#include "term/forward.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "core/pyrules.hpp"
#include "term/registry.hpp"
#include "term/ssh/connection.hpp"
#include "vault/rules.hpp"

namespace qv::term::forwarding {

ojson ForwardStatus::json() const {
  ojson j = ojson::object();
  j["label"] = label;
  j["type"] = type;
  j["ok"] = ok;
  j["error"] = error ? ojson(*error) : ojson(nullptr);
  return j;
}

namespace {

// A field the rule lacks arrives here as null through the callers' default, so absent and null
// both give "". A number goes through str_of instead of being rejected.
std::string text_of(const ojson& v) {
  if (v.is_null()) return "";
  return v.is_string() ? v.get<std::string>() : str_of(v);
}

// Throws when to_int gives no value; start_forward catches that and reports "forward_failed". No
// range is checked here.
int port_of(const ojson& v) {
  auto n = to_int(v);
  if (!n) throw std::invalid_argument("port");
  return int(*n);
}

}  // namespace

// Handle: the common base of running rules: the transport, the label and the forward's id on it.
class Handle : public Part {
 public:
  Handle(std::shared_ptr<SshConnection> transport, std::string label, uint64_t forward)
      : transport(std::move(transport)), label(std::move(label)), forward(forward) {}
  virtual void stop() noexcept = 0;
  void close() noexcept override { stop(); }

  // Shared, so the connection object stays alive for stop() even after the session has dropped its
  // own reference.
  std::shared_ptr<SshConnection> transport;
  std::string label;
  uint64_t forward;

 protected:
  // begin_stop: true for the first caller only.
  bool begin_stop() { return !stopping_.exchange(true); }
  // stop_forward: closes the listener or route and every live connection; errors ignored (a gone
  // transport took them with it).
  void stop_forward() noexcept {
    // stop() is noexcept, so an exception leaving this call would end the program.
    try {
      transport->stop_forward(forward, STOP_TIMEOUT);
    } catch (...) {
    }
  }

 private:
  // Never reset: a second or concurrent stop() returns at once, without waiting for the first to
  // finish.
  std::atomic<bool> stopping_{false};
};

namespace {

// ---------------------------------------------------------------------------------------------
// Local rules

class LocalForwardHandle : public Handle {
 public:
  LocalForwardHandle(std::shared_ptr<SshConnection> t, std::string label, uint64_t forward, int effective_port)
      : Handle(std::move(t), std::move(label), forward), effective_port(effective_port) {}

  void stop() noexcept override {
    if (begin_stop()) stop_forward();
  }

  // The port the socket really got; it differs from the rule's local_port when that is 0.
  int effective_port;
};

ForwardStatus failed(const std::string& label, const std::string& type, const std::string& code) {
  return ForwardStatus{label, type, false, code};
}

// Both ports are parsed before the socket exists, so a throw from port_of leaves no descriptor
// open.
std::pair<HandlePtr, ForwardStatus> start_local(const std::shared_ptr<SshConnection>& t, const ojson& rule,
                                                const std::string& label) {
  std::string bind = text_of(rule.value("bound_address", ojson()));
  if (bind.empty()) bind = "127.0.0.1";
  if (!vault_writer::is_loopback_bind(bind)) return {nullptr, failed(label, "L", "bind_refused_non_loopback")};
  int lport = port_of(rule.value("local_port", ojson()));
  std::string dest_host = text_of(rule.value("hostname", ojson()));
  int dest_port = port_of(rule.value("remote_port", ojson()));

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  std::string service = std::to_string(lport);
  // The range test comes first, so getaddrinfo never sees a port such as 70000. Port 0 passes, and
  // the system then picks a free port.
  if (lport < 0 || lport > 65535 || ::getaddrinfo(bind.c_str(), service.c_str(), &hints, &res) != 0 || !res) {
    if (res) ::freeaddrinfo(res);
    return {nullptr, failed(label, "L", "bind_failed")};
  }
  // Only the first address found is tried; a name that resolves to both IPv4 and IPv6 listens on
  // one of them.
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Holds errno from the failing call, because freeaddrinfo and close may overwrite it before the
  // code is chosen.
  int err = 0;
  if (fd < 0) {
    err = errno;
  } else {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, LISTEN_BACKLOG) != 0) err = errno;
  }
  ::freeaddrinfo(res);
  if (err) {
    // fd is negative here when socket() itself failed, and open when bind or listen did.
    if (fd >= 0) ::close(fd);
    std::string code = err == EADDRINUSE ? "bind_in_use" : (err == EACCES || err == EPERM) ? "permission_denied" : "bind_failed";
    return {nullptr, failed(label, "L", code)};
  }
  // Reads back the bound port. With local_port 0 and a system choice of 40123, eff is 40123, which
  // local_port_of then reports.
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int eff = a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
                                    : ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  // If this throws, fd must not be closed here: a second close could hit a descriptor reused by
  // another thread.
  uint64_t id = t->forward_local(fd, dest_host, dest_port);  // owns fd from here, also on failure
  return {std::make_shared<LocalForwardHandle>(t, label, id, eff), ForwardStatus{label, "L", true, std::nullopt}};
}

// ---------------------------------------------------------------------------------------------
// Remote rules

class RemoteForwardHandle : public Handle {
 public:
  RemoteForwardHandle(std::shared_ptr<SshConnection> t, std::string label, uint64_t forward, std::string bind,
                      int effective_remote_port)
      : Handle(std::move(t), std::move(label), forward),
        bind(std::move(bind)),
        effective_remote_port(effective_remote_port) {}

  // stop: the route goes first (channels still arriving are closed), then the server's listener,
  // then the connections that are still live.
  void stop() noexcept override {
    if (!begin_stop()) return;
    stop_forward();
    try {
      // Uses the address and port the listener was set up with; the server matches a cancel on
      // both. This runs even when stop_forward failed, since that swallows its errors.
      transport->cancel_remote_forward(bind, effective_remote_port, STOP_TIMEOUT);
    } catch (...) {
    }
  }

  std::string bind;
  int effective_remote_port;
};

// Works in two steps: the server is asked to listen, then arriving channels are routed to the
// local target. Ports are parsed before the request, so a bad one leaves nothing to undo on the
// server.
std::pair<HandlePtr, ForwardStatus> start_remote(const std::shared_ptr<SshConnection>& t, const ojson& rule,
                                                 const std::string& label) {
  std::string bind = text_of(rule.value("bound_address", ojson()));
  if (bind.empty()) bind = "127.0.0.1";
  std::string local_host = text_of(rule.value("hostname", ojson()));
  if (local_host.empty()) local_host = "127.0.0.1";
  int local_port = port_of(rule.value("local_port", ojson()));
  int remote_port = port_of(rule.value("remote_port", ojson()));
  int got;
  try {
    got = t->request_remote_forward(bind, remote_port);
  } catch (const std::exception&) {
    return {nullptr, failed(label, "R", "remote_forward_refused")};
  }
  // With remote_port 0 and a server answer of 34567, effective is 34567. With remote_port 8080 and
  // an answer of 0, it stays 8080.
  int effective = got > 0 ? got : remote_port;
  // A later rule on the same server port takes the port over.
  uint64_t id;
  try {
    id = t->forward_remote(effective, local_host, local_port, LOCAL_CONNECT_TIMEOUT);
  } catch (...) {
    // Without a route the server's listener would be left behind, so it is cancelled. The inner
    // catch keeps a failed cancel from replacing the original exception, which is rethrown below.
    try {
      t->cancel_remote_forward(bind, effective, STOP_TIMEOUT);
    } catch (...) {
    }
    throw;  // forward_failed
  }
  return {std::make_shared<RemoteForwardHandle>(t, label, id, bind, effective),
          ForwardStatus{label, "R", true, std::nullopt}};
}

}  // namespace

std::pair<HandlePtr, ForwardStatus> start_forward(const std::shared_ptr<SshConnection>& transport, const ojson& rule) {
  std::string label, type;
  // Read separately so that a later failure still carries the label and type. If reading the type
  // fails it stays empty and is reported as "?".
  try {
    label = rule.is_object() ? text_of(rule.value("label", ojson())) : "";
    type = rule.is_object() ? text_of(rule.value("pf_type", ojson())) : "";
  } catch (...) {
  }
  try {
    if (!transport || !rule.is_object()) throw std::invalid_argument("rule");
    if (type == "L") return start_local(transport, rule, label);
    if (type == "R") return start_remote(transport, rule, label);
    // A pf_type of "D", for instance, comes back as type "D" with error "unsupported".
    return {nullptr, failed(label, type.empty() ? "?" : type, "unsupported")};
  } catch (...) {
    return {nullptr, failed(label, type.empty() ? "?" : type, "forward_failed")};
  }
}

std::vector<std::shared_ptr<Part>> Started::parts() const { return {handles.begin(), handles.end()}; }

ojson Started::statuses_json() const {
  ojson a = ojson::array();
  for (auto& s : statuses) a.push_back(s.json());
  return a;
}

// A failed rule adds a status but no handle, so the two lists don't share indexes: three rules
// with the second failing give three statuses and two handles.
Started start_all(const std::shared_ptr<SshConnection>& transport, const std::vector<ojson>& rules) {
  Started out;
  for (auto& r : rules) {
    auto [h, st] = start_forward(transport, r);
    if (h) out.handles.push_back(h);
    out.statuses.push_back(std::move(st));
  }
  return out;
}

void stop(const HandlePtr& h) noexcept {
  if (h) h->stop();
}

// Handles stop one after another, so waits add up; a remote rule can use STOP_TIMEOUT twice, about
// 4 seconds.
void stop_all(const std::vector<HandlePtr>& handles) noexcept {
  for (auto& h : handles) stop(h);
}

// A null handle or a remote rule fails the cast and gives none. A stopped local rule still reports
// its old port.
std::optional<int> local_port_of(const HandlePtr& h) {
  if (auto l = std::dynamic_pointer_cast<LocalForwardHandle>(h)) return l->effective_port;
  return std::nullopt;
}

std::optional<int> remote_port_of(const HandlePtr& h) {
  if (auto r = std::dynamic_pointer_cast<RemoteForwardHandle>(h)) return r->effective_remote_port;
  return std::nullopt;
}

}  // namespace qv::term::forwarding
