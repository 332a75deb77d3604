// SESSION: the single in-memory sign-in state, shared by every control connection. Written only on
// the event loop; readers (worker threads included) take an immutable snapshot, so they never see a
// half-written state and keep the cipher they started with alive after a sign-out.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace qv {

class RNCryptor;  // the session cipher

struct SessionState {
  bool logged_in = false;
  std::string username;
  std::shared_ptr<const RNCryptor> cryptor;  // present once the vault is unlocked
  bool must_change_password = false;
  bool is_admin = false;
  bool offline = false;
  std::string password_sha;
  // Bumped by every sign-in and sign-out, so a long-running step can tell the account changed.
  uint64_t epoch = 0;
};

namespace session {

// current: the present state (never null).
std::shared_ptr<const SessionState> current();
// begin: publishes a new sign-in state (online or offline sign-in); the epoch moves on.
void begin(SessionState next);
// update: publishes a copy of the current state changed by fn; the epoch is kept.
void update(const std::function<void(SessionState&)>& fn);
// reset: every field back to its default (sign-out); the epoch moves on.
void reset();

// NotSignedIn: nobody is signed in, or the vault is still locked where the session cipher is needed.
struct NotSignedIn : std::runtime_error {
  NotSignedIn() : std::runtime_error("not_authenticated") {}
};

// signed_in: whether state is signed in, and, when need_cipher, holds the session cipher too.
bool signed_in(const SessionState& state, bool need_cipher);
// cipher: the session cipher of the signed-in user; NotSignedIn when there is none.
std::shared_ptr<const RNCryptor> cipher();

}  // namespace session
}  // namespace qv
