// What opening a stored host reaches: a Telnet target, or an SSH plan with its route (jump host,
// the host's own tunnel or the stored default one), credentials, accepted host keys, startup snippet
// and forwarding rules, all resolved before any network traffic. Blocking (store reads, key loading):
// worker threads only.
#pragma once
#include <map>
#include <optional>
#include <set>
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

// stored_target: the host of the request and everything its connect needs. The checks in order:
// the host (HostLookupError from the look-up), its address (OpenFailed HostNotFound), a tunnel whose
// program is missing (OpenFailed Unreachable, logged), the destination's key (the key loader's
// KeyError) and credentials (OpenFailed NeedsPassword, hop "dest"), the jump host's key (OpenFailed
// KeyPassphrase when it needs one, else the loader's KeyError) and credentials (NeedsPassword, hop
// "jump"), a default tunnel that applies but cannot be read (Unreachable, logged: a tunnelled host is
// never dialled directly). OpenFailed is declared in term/opener.hpp.
StoredTarget stored_target(const OpenRequest& request);

}  // namespace qv::term
