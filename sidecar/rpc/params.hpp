// The namespaces' sign-in gate, and the parameter readers (core/params) every handler reads its
// request with.
#pragma once
#include <memory>
#include <optional>

#include "app/errors.hpp"
#include "core/params.hpp"

namespace qv {
struct SessionState;
}

namespace qv::rpc {

// Refusal: the error a namespace answers when its sign-in requirement is not met.
struct Refusal {
  int code;
  const char* message;
};

// The refusals several namespaces share (each namespace's header names the ones it uses).
inline constexpr Refusal NOT_SIGNED_IN{-32020, "Não autenticado"};
inline constexpr Refusal MUST_CHANGE_PASSWORD{-32021, "must_change_password"};
inline constexpr Refusal NOT_AUTHENTICATED{-32050, "not_authenticated"};

// refuse: throws the refusal as an RpcError without data.
[[noreturn]] void refuse(const Refusal& r);

// SignInGate: a namespace's sign-in requirement.
//   missing         answered when nobody is signed in, or when `cipher` is set and the vault is
//                   still locked (no session cipher);
//   cipher          the session cipher is required as well as the signed-in flag;
//   pending_change  when set, a pending password change is refused with it, tested before anything
//                   else.
struct SignInGate {
  Refusal missing;
  bool cipher = true;
  std::optional<Refusal> pending_change = std::nullopt;
};

// require_sign_in: checks SESSION against the gate and answers the snapshot it checked; throws the
// gate's refusal otherwise. Reads only; callable from any thread.
std::shared_ptr<const SessionState> require_sign_in(const SignInGate& gate);

}  // namespace qv::rpc
