// Reading a stored host for a connection: the host by id, its protocol, the connection parameters of
// the destination (address, port, user name, key text, saved password) and of its jump host. Shared
// by the multi-host runner and the SSH road of term.open.
#pragma once
#include <stdexcept>
#include <optional>
#include <string>
#include <vector>

#include "core/models_terminal.hpp"
#include "term/ssh/connection.hpp"

namespace qv {
class ApplicationStorage;
}

namespace qv::term::hosts {

// HostLookupError: the host asked for is not in the vault (hop Dest), or the jump host a host names
// is gone or has no address (hop Jump).
struct HostLookupError : std::runtime_error {
  enum class Hop { Dest, Jump };
  explicit HostLookupError(Hop hop) : std::runtime_error("host_not_found"), hop(hop) {}
  Hop hop;
};

struct ConnParams {
  std::string address;
  int port = 22;
  std::optional<std::string> username;
  std::optional<std::string> pkey_pem;
  std::optional<std::string> saved_password;
};

// real: a relation that the store resolved into a record, else null (a bare id counts as absent).
ojson real(const ojson& relation);
// resolve_host: the host with the coerced id, relations resolved; HostLookupError Dest for an empty
// id or no such host. Without a store, a query store of its own is opened.
Host resolve_host(const ojson& host_id, ApplicationStorage& store);
Host resolve_host(const ojson& host_id);
// host_protocol: the protocol trimmed and lower-cased; absent or empty means "ssh".
std::string host_protocol(const Host& host);
// conn_params: address, port (the SSH settings' when set and numeric, else 22), and from the
// identity (identity_id's when given and found, else the settings' own) user name, saved password
// and key text (only when the host has SSH settings whose use_ssh_key is not false).
ConnParams conn_params(const Host& host, const ojson& identity_id = nullptr);
// wg_config_text: the WireGuard configuration of the host's own SSH settings, empty when none.
std::string wg_config_text(const Host& host);
// jump_params: the jump host's parameters, none without one. A stale reference, or a jump host
// without an address: HostLookupError Jump.
std::optional<ConnParams> jump_params(const Host& host);
// pf_rules: the host's forwarding rules of type "L" or "R" (records as stored, relations as ids),
// for forwarding::start_all; a store failure gives none.
std::vector<ojson> pf_rules(const ojson& host_id);
// client_options: options of a new SSH client: the app's known-hosts file loaded (load errors
// ignored) and the given policy.
ConnectOptions client_options(std::shared_ptr<HostKeyPolicy> policy);

}  // namespace qv::term::hosts
