/*
 * Holds one pointer to an immutable state and swaps it whole under a mutex, so a snapshot already
 * taken stays valid. begin and reset drop the loaded stores before they take the lock and publish.
 */
#include "app/session.hpp"

#include <mutex>

#include "core/storage_driver.hpp"

namespace qv::session {

namespace {
std::mutex g_mu;
std::shared_ptr<const SessionState> g_state = std::make_shared<const SessionState>();
}  // namespace

std::shared_ptr<const SessionState> current() {
  std::lock_guard lk(g_mu);
  return g_state;
}

void begin(SessionState next) {
  forget_loaded_stores();
  std::lock_guard lk(g_mu);
  // Counts on from the published state, whatever next carried: 4 becomes 5.
  next.epoch = g_state->epoch + 1;
  g_state = std::make_shared<const SessionState>(std::move(next));
}

void update(const std::function<void(SessionState&)>& fn) {
  std::lock_guard lk(g_mu);
  SessionState s = *g_state;
  // fn runs with g_mu held, so it must not call back into this namespace.
  fn(s);
  s.epoch = g_state->epoch;
  g_state = std::make_shared<const SessionState>(std::move(s));
}

bool signed_in(const SessionState& state, bool need_cipher) {
  return state.logged_in && (!need_cipher || state.cryptor);
}

std::shared_ptr<const RNCryptor> cipher() {
  auto s = current();
  if (!signed_in(*s, true)) throw NotSignedIn();
  return s->cryptor;
}

void reset() {
  forget_loaded_stores();
  std::lock_guard lk(g_mu);
  SessionState s;
  s.epoch = g_state->epoch + 1;
  g_state = std::make_shared<const SessionState>(std::move(s));
}

}  // namespace qv::session
