// The page's codes of the typed failures raised below rpc/, and their one translation into the
// RpcError the page reads. The router answers every handler's typed failure through page_error; a
// handler that answers one of them differently (term.open's jump hop) catches it itself.
#pragma once
#include <exception>
#include <optional>

#include "app/errors.hpp"

namespace qv::rpc {

// KeyError (keys/): generation refused or failed, a protected key without passphrase, a key that
// cannot be used.
constexpr int ERR_KEY_GENERATION = -32045;
constexpr int ERR_KEY_PASSPHRASE = -32056;
constexpr int ERR_INVALID_KEY = -32060;
// HostLookupError (term/host_params): no such host, or a jump host that is gone.
constexpr int ERR_HOST_NOT_FOUND = -32051;
// VaultError (vault/): a member the writer's rules refuse, a record that is not there, a record
// others still name.
constexpr int ERR_VAULT_VALIDATION = -32041;
constexpr int ERR_VAULT_NOT_FOUND = -32042;
constexpr int ERR_VAULT_IN_USE = -32043;

// page_error: the RpcError a typed failure stands for: KeyError -> its kind's code and its text;
// HostLookupError -> -32051 "host_not_found" (with {"hop": "jump"} for the jump host);
// VaultError -> its kind's code and its text, with its data for Validation and InUse;
// session::NotSignedIn -> NOT_AUTHENTICATED (rpc/params). None for any other failure.
std::optional<RpcError> page_error(std::exception_ptr failure);

}  // namespace qv::rpc
