// The keys namespace's sign-in requirement. Its key errors are the KeyError of keys/ and the vault
// writer's VaultError (-32041 to -32043), both answered through rpc/page_errors.
#pragma once
#include "rpc/params.hpp"

namespace qv::rpc::keys {

// Signed in with the session cipher (a pending password change leaves the cipher missing).
inline constexpr SignInGate SIGN_IN{NOT_SIGNED_IN};

}  // namespace qv::rpc::keys
