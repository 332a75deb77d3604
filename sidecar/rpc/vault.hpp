// The vault namespace: the lists, reveals and changes of vault/actions and the password generator
// of vault/records, answered to the page. Every change's reply carries the SyncStatus of a pending
// sync, and a change that stored something schedules one background sync.
#pragma once

#include "rpc/params.hpp"

namespace qv::rpc::vault {

// A pending password change first, then signed in with the session cipher.
inline constexpr SignInGate SIGN_IN{NOT_SIGNED_IN, true, MUST_CHANGE_PASSWORD};

// The namespace's own codes; the writer's VaultError (validation_error, not_found and in_use,
// -32041 to -32043) is answered through rpc/page_errors.
constexpr int ERR_UNKNOWN_SET = -32040;
constexpr int ERR_TAG_EXISTS = -32044;

}  // namespace qv::rpc::vault
