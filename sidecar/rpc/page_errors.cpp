/*
 * Sorts a captured exception by rethrowing it and letting the catch clauses match its type. Known
 * failures come back as an RpcError by value, and nothing is thrown to the caller.
 */
#include "rpc/page_errors.hpp"

#include "app/session.hpp"
#include "keys/key_error.hpp"
#include "rpc/params.hpp"
#include "term/host_params.hpp"
#include "vault/vault_error.hpp"

namespace qv::rpc {

// The pointer must not be null, which std::rethrow_exception requires.
std::optional<RpcError> page_error(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const KeyError& e) {
    switch (e.kind) {
      case KeyError::Kind::PassphraseRequired: return RpcError(ERR_KEY_PASSPHRASE, e.what());
      case KeyError::Kind::Invalid: return RpcError(ERR_INVALID_KEY, e.what());
      case KeyError::Kind::Generation: return RpcError(ERR_KEY_GENERATION, e.what());
    }
  } catch (const term::hosts::HostLookupError& e) {
    // The hop is added only for the jump host, so a missing target gives the same code without
    // data.
    if (e.hop == term::hosts::HostLookupError::Hop::Jump)
      return RpcError(ERR_HOST_NOT_FOUND, e.what(), ojson{{"hop", "jump"}});
    return RpcError(ERR_HOST_NOT_FOUND, e.what());
  } catch (const vault_writer::VaultError& e) {
    switch (e.kind) {
      case vault_writer::VaultError::Kind::Validation: return RpcError(ERR_VAULT_VALIDATION, e.what(), e.data);
      case vault_writer::VaultError::Kind::NotFound: return RpcError(ERR_VAULT_NOT_FOUND, e.what());
      case vault_writer::VaultError::Kind::InUse: return RpcError(ERR_VAULT_IN_USE, e.what(), e.data);
    }
  } catch (const session::NotSignedIn&) {
    return RpcError(NOT_AUTHENTICATED.code, NOT_AUTHENTICATED.message);
  } catch (...) {
  }
  // Reached by failures of other types, and by a kind that no switch case names.
  return std::nullopt;
}

}  // namespace qv::rpc
