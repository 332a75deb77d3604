/*
 * Hands out the current session's cipher as a shared pointer, which keeps it alive while the
 * caller holds it.
 */
#include "agent/sealed.hpp"

#include "app/errors.hpp"
#include "app/session.hpp"

namespace qv::agent::sealed {

std::shared_ptr<const RNCryptor> cipher() {
  auto s = session::current();
  if (!s->logged_in || !s->cryptor) throw RpcError(-32050, "not_authenticated");
  return s->cryptor;
}

}  // namespace qv::agent::sealed
