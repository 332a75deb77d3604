// The auth namespace: online and offline sign-in, the return from offline mode, sign-out, status
// (cloud/account_session), the connectivity probe (cloud/api) and the remembered credentials
// (app/remembered, on the worker pool).
#include "rpc/auth.hpp"

#include "app/remembered.hpp"
#include "cloud/account_session.hpp"
#include "cloud/api.hpp"
#include "core/pyrules.hpp"
#include "rpc/agent.hpp"
#include "rpc/exec.hpp"
#include "rpc/handlers.hpp"
#include "rpc/params.hpp"
#include "rpc/sync.hpp"

namespace qv::rpc {

namespace {

using namespace auth;
using account_session::SignInError;

// Builds the data of an error whose page needs only one true member: with_flag("needs_2fa") gives
// {"needs_2fa": true}.
ojson with_flag(const char* key) { return ojson{{key, true}}; }

// page_error: the page's error of a refused sign-in.
RpcError page_error(const SignInError& e) {
  // The switch has no default: Credentials breaks out of it, so that kind and a value outside the
  // list both end in the return below it.
  switch (e.kind) {
    case SignInError::Kind::NeedsCode:
      return RpcError(ERR_NEEDS_2FA, "Código 2FA necessário", with_flag("needs_2fa"));
    case SignInError::Kind::OutdatedVersion:
      return RpcError(ERR_OUTDATED_VERSION, "Versão do cliente incompatível com o servidor");
    case SignInError::Kind::ProvisionalExpired:
      return RpcError(ERR_PROVISIONAL_EXPIRED, "Senha provisória expirada", with_flag("provisional_expired"));
    case SignInError::Kind::Tls:
      return RpcError(ERR_TLS, "Falha de TLS ao conectar (verifique o certificado do servidor)");
    case SignInError::Kind::NoConnection:
      // Here the data carries a value from the failure itself, so the page receives
      // offline_available as false too, not just when it is true.
      return RpcError(ERR_NO_CONNECTION, "Sem conexão com o servidor", ojson{{"offline_available", e.offline_available}});
    case SignInError::Kind::ApiRequest:
      return RpcError(ERR_API_REQUEST, "Erro ao contatar o servidor da API (verifique a URL configurada)");
    case SignInError::Kind::NoOffline:
      return RpcError(ERR_NO_OFFLINE, "Primeiro acesso exige conexão", with_flag("no_offline"));
    case SignInError::Kind::Credentials:
      break;
  }
  return RpcError(ERR_CREDENTIALS, "E-mail ou senha incorretos");
}

// Credentials: the e-mail (trimmed) and password members, both required.
struct Credentials {
  std::string email;
  std::string password;
};

// Only the e-mail goes through strip here, so an e-mail of blanks counts as empty and is refused,
// while the password is not trimmed. The refusal shares its code with a rejected login; only the
// message differs.
Credentials read_credentials(const ojson& params) {
  Credentials c{strip(param::any_text(params, "email")), param::any_text(params, "password")};
  if (c.email.empty() || c.password.empty()) throw RpcError(ERR_CREDENTIALS, "email e password são obrigatórios");
  return c;
}

awaitable<ojson> login(ojson params) {
  std::optional<std::string> code;
  // A null token leaves the optional unset. Any other value is passed on as a present code, even
  // when its text is empty.
  if (param::non_null(params, "authy_token")) code = param::any_text(params, "authy_token");
  Credentials c = read_credentials(params);
  co_return co_await account_session::sign_in(c.email, c.password, std::move(code));
}

// forget_session_work: what the ended session leaves behind in the other namespaces (its chats and
// remote runs); a failure to purge the runs leaves the sign-out standing.
void forget_session_work() {
  // The chats go first and outside the try, so a failure in purge_jobs cannot keep them alive.
  agent_ns::forget_chats();
  try {
    exec::purge_jobs();
  } catch (const std::exception&) {
  }
}

// Both parameters are references into the frame of handle_auth, which stays suspended until this
// coroutine ends; a caller that did not await it would leave them dangling.
awaitable<ojson> dispatch(const std::string& action, const ojson& params) {
  if (action == "login") co_return co_await login(params);
  if (action == "login_offline") co_return co_await account_session::sign_in_offline(param::any_text(params, "password"));
  if (action == "reconnect") co_return co_await account_session::reconnect(auto_sync);
  // The function is handed over, not called here. Both of its steps are declared to run on the
  // event loop, so sign_out has to call it there.
  if (action == "logout") co_return co_await account_session::sign_out(forget_session_work);
  if (action == "status") co_return account_session::status();
  if (action == "test_connection") co_return co_await run_blocking(&api::probe_connection);
  if (action == "credentials_get") co_return co_await run_blocking(&remembered::get);
  if (action == "credentials_set") {
    // Read before the job is queued, so incomplete credentials are refused without using a worker.
    Credentials c = read_credentials(params);
    // Captures by copy, so the worker owns its strings. It is named before the co_await for the
    // compiler reason given in handle_import.
    auto set = [c] { return remembered::set(c.email, c.password); };
    co_return co_await run_blocking(std::move(set));
  }
  if (action == "credentials_clear") co_return co_await run_blocking(&remembered::clear);
  if (action == "credentials_set_auto") {
    auto set_auto = [automatic = param::flag(params, "auto")] { return remembered::set_auto(automatic); };
    co_return co_await run_blocking(std::move(set_auto));
  }
  throw NotImplemented(action);
}

}  // namespace

// Takes its arguments by value because the frame must own them across suspensions. Awaiting inside
// the try lets the catch see a SignInError thrown after a suspension; RpcError and NotImplemented
// pass through unchanged.
awaitable<ojson> handle_auth(std::string action, ojson params) {
  try {
    co_return co_await dispatch(action, params);
  } catch (const SignInError& e) {
    throw page_error(e);
  }
}

}  // namespace qv::rpc
