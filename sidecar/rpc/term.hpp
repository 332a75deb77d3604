// The term namespace's shared pieces: error codes, the sign-in gates and the registration of an
// opened terminal.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "core/async.hpp"
#include "app/errors.hpp"
#include "rpc/page_errors.hpp"
#include "rpc/params.hpp"
#include "term/registry.hpp"

namespace qv::term {
class SshConnection;
}

namespace qv::rpc::term_ns {

constexpr int ERR_NOT_AUTH = NOT_AUTHENTICATED.code;
constexpr int ERR_HOST_KEY_UNKNOWN = -32052;
constexpr int ERR_HOST_KEY_MISMATCH = -32053;
constexpr int ERR_NEEDS_PASSWORD = -32054;
constexpr int ERR_AUTH_FAILED = -32055;
constexpr int ERR_HOST_UNREACHABLE = -32057;
constexpr int ERR_CONNECT_TIMEOUT = -32058;
constexpr int ERR_UNKNOWN_SESSION = -32059;


// SIGN_IN: signed in with the session cipher (stored hosts, known hosts). SIGNED_IN: the signed-in
// flag only (local shells and Telnet targets typed by hand). Resizing and closing check nothing.
inline constexpr SignInGate SIGN_IN{NOT_AUTHENTICATED};
inline constexpr SignInGate SIGNED_IN{NOT_AUTHENTICATED, false};

// SshPart: the SSH client of a session (the `client` or `jump_client` of an SSH terminal).
struct SshPart final : qv::term::Part {
  explicit SshPart(std::shared_ptr<qv::term::SshConnection> c) : conn(std::move(c)) {}
  void close() noexcept override;
  std::shared_ptr<qv::term::SshConnection> conn;
};

// What an opener built, handed to register_opened.
struct Opened {
  std::string kind = "ssh";
  std::string name;  // what the log calls the terminal (host id and address; never a credential)
  std::shared_ptr<qv::term::TerminalChannel> channel;
  std::shared_ptr<qv::term::Part> client, jump_client, wg;
  std::vector<std::shared_ptr<qv::term::Part>> forwards;
  ojson forward_statuses = ojson::array();
  int cols = 80, rows = 24;
};

// register_opened: draws the session's id and token, makes the channel non-blocking, registers the
// session and starts its orphan timer; answers {session_id, ws_url, ws_token, forwards}. On failure
// closes what was opened and raises -32057 with failure_message.
ojson register_opened(Opened o, const std::string& failure_message);

}  // namespace qv::rpc::term_ns
