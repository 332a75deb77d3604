// The sftp namespace's error codes and sign-in requirement. -32060 means "not_authenticated" here
// only (the key functions use the same number for "invalid_key").
#pragma once
#include "rpc/params.hpp"
#include "term/sftp_session.hpp"

namespace qv::rpc::sftp {

constexpr int ERR_NOT_AUTH = -32060;
constexpr int ERR_UNKNOWN_SESSION = -32061;
constexpr int ERR_NO_SUCH_PATH = -32062;
constexpr int ERR_PERMISSION = -32063;
constexpr int ERR_NOT_A_DIRECTORY = -32064;
constexpr int ERR_LOCAL_IO = -32065;
constexpr int ERR_TRANSFER_FAILED = -32066;
constexpr int ERR_VALIDATION = -32067;
constexpr int ERR_UNAVAILABLE = -32068;

// Signed in with the session cipher.
inline constexpr SignInGate SIGN_IN{Refusal{ERR_NOT_AUTH, "not_authenticated"}};

}  // namespace qv::rpc::sftp
