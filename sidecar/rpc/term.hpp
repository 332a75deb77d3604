// The term namespace's error codes and sign-in gates.
#pragma once
#include "rpc/page_errors.hpp"
#include "rpc/params.hpp"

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

}  // namespace qv::rpc::term_ns
