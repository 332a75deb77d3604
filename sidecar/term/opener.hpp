// Opening a terminal: a local shell, a Telnet connection typed by hand, or a stored host (Telnet, or
// SSH through its route), each registered as a session whose data channel the page attaches next.
//
// Owner thread: the event loop. The store reads, the connects and the shell's start run on the worker
// pool and are awaited; nothing is thrown across those waits but the failures named below. Log lines
// name the terminal and the failure's kind, never a credential.
#pragma once
#include <stdexcept>
#include <string>

#include "core/async.hpp"
#include "term/stored_target.hpp"

namespace qv::term {

// OpenFailed: a terminal that did not open. `kind` is the failure the page is told; what() its
// reason code ("dns_error", "connection_refused", "local_shell_failed", ...); `data` the details the
// page shows (the host and its key for a host-key question, the hop that needs a password; null when
// there are none).
struct OpenFailed : std::runtime_error {
  enum class Kind {
    HostNotFound,     // no address to open
    HostKeyUnknown,   // {fingerprint, key_type, host, host_spec, hop}
    HostKeyMismatch,  // {expected_fp, got_fp, host, host_spec, hop}
    NeedsPassword,    // {needs_password: true, hop}
    AuthFailed,       // {hop}
    KeyPassphrase,    // the jump host's key needs a passphrase: {hop}
    Unreachable,      // the address, the network, the tunnel, the shell or the session's start
    Timeout,          // the connect ran out of time
  };
  OpenFailed(Kind kind, const std::string& reason, ojson data = nullptr)
      : std::runtime_error(reason), kind(kind), data(std::move(data)) {}
  Kind kind;
  ojson data;
};

// open_local_terminal: a local shell of cols x rows, registered. Answers {session_id, ws_url,
// ws_token, forwards}. OpenFailed Unreachable "local_shell_failed" when the shell does not start.
awaitable<ojson> open_local_terminal(int cols, int rows);

// open_telnet_terminal: connects to the target (DIAL_TIMEOUT), signs in when a user name is known,
// registers the session; the same answer. OpenFailed: HostNotFound for an empty address, Timeout
// "connect_timeout", Unreachable "host_unreachable" (name, network or port) or "connection_failed".
awaitable<ojson> open_telnet_terminal(TelnetTarget target, int cols, int rows);

// open_stored_terminal: the stored host of the request (stored_target), then its Telnet connection or
// its SSH connect sequence (open_ssh), registered; the same answer, with the forwards' statuses.
// Failures: the look-up's and the key loader's typed failures, and OpenFailed: the stored host's
// refusals, then the connect's failure told by the hop where it happened (a shell that cannot open
// on an authenticated destination is "connection_failed", whatever the server said).
awaitable<ojson> open_stored_terminal(OpenRequest request);

}  // namespace qv::term
