/*
 * Tests one session snapshot against a gate, pending password change first, and throws the refusal
 * that applies, or returns that snapshot.
 */
#include "rpc/params.hpp"

#include "app/session.hpp"

namespace qv::rpc {

void refuse(const Refusal& r) { throw RpcError(r.code, r.message); }

std::shared_ptr<const SessionState> require_sign_in(const SignInGate& gate) {
  auto s = session::current();
  if (gate.pending_change && s->must_change_password) refuse(*gate.pending_change);
  if (!session::signed_in(*s, gate.cipher)) refuse(gate.missing);
  return s;
}

}  // namespace qv::rpc
