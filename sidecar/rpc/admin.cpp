// The admin namespace: relays user administration to the cloud API with the signed-in account's
// token. The server is the gate; its refusals all become one generic message.
#include <functional>

#include "app/appenv.hpp"
#include "cloud/api.hpp"
#include "core/pyrules.hpp"
#include "rpc/account.hpp"
#include "rpc/admin.hpp"
#include "rpc/handlers.hpp"

namespace qv::rpc {

namespace {

using namespace admin;

// authed_api: the client authenticated as the signed-in account.
api::API authed_api() {
  require_sign_in(SIGN_IN);
  Config cfg = make_config();
  std::string username = cfg.get_safe("User", "username").value_or("");
  std::string apikey = cfg.get_safe("User", "apikey").value_or("");
  if (username.empty() || apikey.empty()) refuse(SIGN_IN.missing);
  return api::API(username, apikey);
}

// relay: runs one server call on the worker pool; a refusal becomes the generic error.
awaitable<ojson> relay(std::function<ojson(api::API&)> call) {
  api::API api = authed_api();
  auto work = [api, call]() mutable { return call(api); };
  try {
    co_return co_await run_blocking(std::move(work));
  } catch (const ApiError&) {
  }
  throw RpcError(ERR_REFUSED, "Acesso negado ou operação inválida");
}

ojson required_id(const ojson& params) {
  if (!param::non_null(params, "id")) throw RpcError(ERR_ID_REQUIRED, "id obrigatório");
  return param::member(params, "id");
}

ojson wrap(const char* key, ojson value) {
  ojson r = ojson::object();
  r[key] = std::move(value);
  return r;
}

}  // namespace

awaitable<ojson> handle_admin(std::string action, ojson params) {
  // Each server call is named before it is awaited (GCC 12: no capturing temporaries in co_await).
  using Call = std::function<ojson(api::API&)>;
  if (action == "users_list") {
    bool trashed = param::flag(params, "trashed");
    Call call = [trashed](api::API& a) { return a.admin_users_list(trashed); };
    co_return wrap("users", co_await relay(std::move(call)));
  }
  if (action == "user_create") {
    std::string email = strip(param::any_text(params, "email"));
    if (!email_shape_ok(email)) throw RpcError(ERR_EMAIL_INVALID, "E-mail inválido");
    Call call = [email](api::API& a) { return a.admin_user_create(email); };
    co_return wrap("user", co_await relay(std::move(call)));
  }
  if (action == "user_reset_password") {
    ojson id = required_id(params);
    Call call = [id](api::API& a) { return a.admin_user_reset_password(id); };
    co_return wrap("user", co_await relay(std::move(call)));
  }
  if (action == "user_set_active") {
    ojson id = required_id(params);
    bool active = param::flag(params, "active");
    Call call = [id, active](api::API& a) { return a.admin_user_set_active(id, active); };
    co_return wrap("user", co_await relay(std::move(call)));
  }
  if (action == "user_delete") {
    ojson id = required_id(params);
    std::string confirm = strip(param::any_text(params, "confirm"));
    if (confirm.empty()) throw RpcError(ERR_CONFIRM_REQUIRED, "Confirmação (e-mail) obrigatória");
    Call call = [id, confirm](api::API& a) { return a.admin_user_delete(id, confirm); };
    ojson result = co_await relay(std::move(call));
    ojson r = ojson::object();
    r["ok"] = true;
    r["result"] = std::move(result);
    co_return r;
  }
  if (action == "user_restore") {
    ojson id = required_id(params);
    Call call = [id](api::API& a) { return a.admin_user_restore(id); };
    co_return wrap("user", co_await relay(std::move(call)));
  }
  throw NotImplemented(action);
}

}  // namespace qv::rpc
