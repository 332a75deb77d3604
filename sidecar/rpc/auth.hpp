// The auth namespace's error codes. The namespace checks no sign-in state: its actions test it.
#pragma once

namespace qv::rpc::auth {

constexpr int ERR_NEEDS_2FA = -32010;
constexpr int ERR_OUTDATED_VERSION = -32011;
// ERR_CREDENTIALS: a refused or incomplete e-mail and password.
constexpr int ERR_CREDENTIALS = -32012;
constexpr int ERR_PROVISIONAL_EXPIRED = -32013;
constexpr int ERR_NO_CONNECTION = -32014;
constexpr int ERR_NO_OFFLINE = -32015;
constexpr int ERR_TLS = -32016;
constexpr int ERR_API_REQUEST = -32017;

}  // namespace qv::rpc::auth
