// Pieces shared by the auth, account and admin namespaces.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "core/loop_semaphore.hpp"
#include "app/errors.hpp"
#include "rpc/params.hpp"

namespace qv {
class RNCryptor;
}

namespace qv::rpc {

// email_shape_ok: the e-mail has an "@" and a "." after its last "@".
bool email_shape_ok(std::string_view email);

// make_account_cipher: the session cipher of a password and the account's two Base64 salts, with
// its keys derived (slow: run it on the worker pool). Throws on salts that are not Base64 of 8 or
// 16 bytes each.
std::shared_ptr<RNCryptor> make_account_cipher(const std::string& password, const std::string& salt_b64,
                                               const std::string& hmac_salt_b64);

// write_user_section: the configuration's User section from a sign-in reply (username = email,
// apikey = token, salt, hmac_salt), written to the file. Worker pool.
void write_user_section(const std::string& email, const ojson& reply);

// account_turns: the queue of the account's file writes (sign-in, return from offline, password
// change, sign-out), served in arrival order, so that a sign-out's removal never lands after a later
// sign-in's write. Event loop only.
LoopSemaphore& account_turns();
// account_write: fn (the writes) on the worker pool, in its turn of account_turns.
awaitable<void> account_write(std::function<void()> fn);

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
