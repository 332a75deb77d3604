// The account's sign-in sequence: the online sign-in, the offline sign-in, the return from offline
// mode, the sign-out and the sign-in status. Each runs on the event loop and hands network calls,
// key derivation and every file write to the worker pool; SESSION (app/session) changes on the event
// loop. The configuration's account writes take their turn of account_files::account_turns, so a
// sign-out's removal never lands after a later sign-in's write.
#pragma once
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/errors.hpp"
#include "core/async.hpp"

namespace qv::account_session {

// SignInError: a refused or failed sign-in. The failures of the transport are logged (with the API
// base URL) where they are raised; what() is a short stable text.
class SignInError : public std::runtime_error {
 public:
  enum class Kind {
    NeedsCode,           // the account wants a second-factor code and none (or a wrong one) came
    OutdatedVersion,     // the server refuses this client's version
    ProvisionalExpired,  // the provisional password has expired
    Tls,                 // the TLS handshake failed
    NoConnection,        // no answer from the server (refused, unreachable, timed out)
    ApiRequest,          // any other failed request
    Credentials,         // a refused e-mail and password, or a wrong offline password
    NoOffline,           // an offline sign-in without (readable) offline files
  };
  SignInError(Kind kind, const char* what, bool offline_available = false)
      : std::runtime_error(what), kind(kind), offline_available(offline_available) {}
  Kind kind;
  // NoConnection: whether the offline files exist, so an offline sign-in can be offered.
  bool offline_available;
};

// sign_in: signs email in online with password (and the second-factor code when given). On success
// the account's User section is written and, unless a password change is due, the offline files
// (whose failure is logged and leaves the sign-in standing); then SESSION begins, the session cipher
// held unless a password change is due. Answers {logged_in, username, must_change_password,
// is_admin}. Failures: SignInError (nothing written, SESSION unchanged).
awaitable<ojson> sign_in(std::string email, std::string password, std::optional<std::string> code);

// sign_in_offline: opens the offline sentinel with password and begins an offline SESSION for the
// e-mail of the last online sign-in. Answers {logged_in, username, offline, must_change_password,
// is_admin}. Failures: SignInError Credentials (empty or wrong password), NoOffline (no offline
// files, or unreadable ones).
awaitable<ojson> sign_in_offline(std::string password);

// reconnect: the return from offline mode. Nobody signed in: {online false}; online already:
// {online true, synced false}. Offline: signs in again with the kept password hash; no answer gives
// {online false}, a refusal or a password change due {online true, credentials_changed true}.
// Accepted, the account's files are written again, SESSION goes online (keeping its epoch) and sync
// runs once: {online true, synced} (a failed sync is logged; the pending changes stay). A sign-out or
// another sign-in meanwhile answers {online false} and writes nothing more. Never fails.
awaitable<ojson> reconnect(std::function<awaitable<ojson>()> sync);

// sign_out: SESSION ends at once (a running sync step sees the new epoch and writes nothing more),
// then forget drops what belonged to the session (on the event loop). The account leaves the
// configuration before the answer when its lock is free; while a sync step holds it for a flush, the
// answer does not wait: the removal follows in the background, still before any later account write.
// Answers {logged_in false}.
awaitable<ojson> sign_out(std::function<void()> forget);

// status: {logged_in, username, offline, is_admin, must_change_password, offline_available} of the
// current SESSION.
ojson status();

}  // namespace qv::account_session
