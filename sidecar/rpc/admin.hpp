// The admin namespace's sign-in requirement and error codes.
#pragma once
#include "rpc/params.hpp"

namespace qv::rpc::admin {

// Signed in with no password change pending (the cipher is not needed: the server is the gate).
inline constexpr SignInGate SIGN_IN{NOT_SIGNED_IN, false, NOT_SIGNED_IN};

constexpr int ERR_REFUSED = -32090;
constexpr int ERR_EMAIL_INVALID = -32091;
constexpr int ERR_ID_REQUIRED = -32092;
constexpr int ERR_CONFIRM_REQUIRED = -32093;

}  // namespace qv::rpc::admin
