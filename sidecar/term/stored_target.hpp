// What opening a stored host reaches: a Telnet target, or an SSH plan with its route (jump host,
// the host's own tunnel or the stored default one), credentials, accepted host keys, startup snippet
// and forwarding rules, all resolved before any network traffic. Blocking (store reads, key loading):
// worker threads only. A refusal carries the words its log line needs.
#pragma once
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "term/ssh_open.hpp"
#include "term/telnet.hpp"

namespace qv::term {

inline constexpr int TELNET_PORT = 23;  // a stored Telnet host's port unless its settings name one

// TelnetTarget: a Telnet connection to make and the log's name of the terminal.
struct TelnetTarget {
  std::string address;
  int port = TELNET_PORT;
  std::string username, password;
  std::string name;
};

// TelnetOpened: a Telnet connection made, or why not.
struct TelnetOpened {
  enum class Failure { None, Timeout, Unreachable };
  std::shared_ptr<TelnetChannel> channel;
  Failure failure = Failure::None;
};

// open_telnet: connects (DIAL_TIMEOUT), then signs in when a user name is known (a failed sign-in
// is logged and the session goes on). Blocking; never throws.
TelnetOpened open_telnet(const TelnetTarget& target, int cols, int rows);

// OpenRequest: what the user adds to a stored host when opening it.
struct OpenRequest {
  ojson host_id, identity_id;
  std::optional<std::string> password, key_passphrase, jump_password, jump_key_passphrase;
  std::set<std::string> accepted;                   // host specs whose unknown key is accepted
  bool accept_host_key = false;                     // the destination's unknown key is accepted
  std::map<std::string, std::string> accepted_fps;  // known-hosts name -> fingerprint accepted
  int cols = 80, rows = 24;
};

// SshTarget: the SSH plan and the log's name (host id, destination and the way there).
struct SshTarget : SshOpenPlan {
  std::string name;
};

// StoredTarget: a Telnet target, else the SSH target.
struct StoredTarget {
  std::optional<TelnetTarget> telnet;
  SshTarget ssh;
};

// OpenRefused: a stored host that cannot be opened as it stands. NoAddress: the host has none.
// NoTunnel: its tunnel cannot start (`reason` for the log). NeedsPassword: a hop (`hop` "dest" or
// "jump") has neither a key nor a password. JumpPassphrase: the jump host's key needs a passphrase.
struct OpenRefused : std::runtime_error {
  enum class Kind { NoAddress, NoTunnel, NeedsPassword, JumpPassphrase };
  OpenRefused(Kind kind, std::string hop = {}, std::string name = {}, std::string reason = {})
      : std::runtime_error("open refused"), kind(kind), hop(std::move(hop)), name(std::move(name)), reason(std::move(reason)) {}
  Kind kind;
  std::string hop, name, reason;
};

// stored_target: the host of the request and everything its connect needs. The checks in order:
// the host (RpcError -32051 from the look-up), its address, a tunnel whose program is missing, the
// destination's key (the key loader's RpcError) and credentials, the jump host's key and
// credentials, a default tunnel that applies but cannot be read (a tunnelled host is never dialled
// directly). Throws OpenRefused.
StoredTarget stored_target(const OpenRequest& request);

}  // namespace qv::term
