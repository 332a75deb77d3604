// Pieces shared by the account and admin namespaces.
#pragma once
#include <string_view>

#include "rpc/params.hpp"

namespace qv::rpc {

// email_shape_ok: the e-mail has an "@" and a "." after its last "@".
bool email_shape_ok(std::string_view email);

}  // namespace qv::rpc

namespace qv::rpc::account {

// change_password: signed in (the cipher may still be missing while a change is due); signup: none.
inline constexpr SignInGate SIGN_IN{NOT_SIGNED_IN, false};

constexpr int ERR_EMAIL_INVALID = -32101;
constexpr int ERR_SIGNUP_FAILED = -32102;
constexpr int ERR_PASSWORD_TOO_SHORT = -32103;
constexpr int ERR_PASSWORD_UNCHANGED = -32104;
constexpr int ERR_CURRENT_MISSING = -32105;
constexpr int ERR_CHANGE_FAILED = -32106;

}  // namespace qv::rpc::account
