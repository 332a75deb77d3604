// The import namespace: `import.preview` reads a source and tells, host by host, what a commit
// would do, writing nothing; `import.commit` reads it again and creates the chosen hosts with their
// groups, tags, identities and keys through the vault writer.
#pragma once
#include "rpc/params.hpp"

namespace qv::rpc::imports {

// Signed in with the session cipher.
inline constexpr SignInGate SIGN_IN{{-32070, "not_authenticated"}};

// The namespace's error codes (messages "unsupported_source" with data.source, "file_not_found",
// "file_too_large", and "invalid_params" or "parse_failed").
constexpr int ERR_UNSUPPORTED = -32071;
constexpr int ERR_FILE_NOT_FOUND = -32072;
constexpr int ERR_FILE_TOO_LARGE = -32073;
constexpr int ERR_INVALID = -32075;

}  // namespace qv::rpc::imports
