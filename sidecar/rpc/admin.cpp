// The admin namespace: relays user administration to the cloud API with the signed-in account's
// token. The server is the gate; its refusals all become one generic message.
#include <functional>

#include "appenv.hpp"
#include "core/api.hpp"
#include "core/pyrules.hpp"
#include "rpc/account.hpp"
#include "rpc/handlers.hpp"
#include "session.hpp"

namespace qv::rpc {

namespace {

// authed_api: the client authenticated as the signed-in account.
api::API authed_api() {
  auto s = session::current();
  if (!s->logged_in || s->must_change_password) throw RpcError(-32020, "Não autenticado");
  Config cfg = make_config();
  std::string username = cfg.get_safe("User", "username").value_or("");
  std::string apikey = cfg.get_safe("User", "apikey").value_or("");
  if (username.empty() || apikey.empty()) throw RpcError(-32020, "Não autenticado");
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
  throw RpcError(-32090, "Acesso negado ou operação inválida");
}

ojson required_id(const ojson& params) {
  if (!params.contains("id") || params["id"].is_null()) throw RpcError(-32092, "id obrigatório");
  return params["id"];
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
    bool trashed = truthy(params.value("trashed", ojson(nullptr)));
    Call call = [trashed](api::API& a) { return a.admin_users_list(trashed); };
    co_return wrap("users", co_await relay(std::move(call)));
  }
  if (action == "user_create") {
    std::string email = strip(text_param(params, "email"));
    if (!email_shape_ok(email)) throw RpcError(-32091, "E-mail inválido");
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
    bool active = truthy(params.value("active", ojson(nullptr)));
    Call call = [id, active](api::API& a) { return a.admin_user_set_active(id, active); };
    co_return wrap("user", co_await relay(std::move(call)));
  }
  if (action == "user_delete") {
    ojson id = required_id(params);
    std::string confirm = strip(text_param(params, "confirm"));
    if (confirm.empty()) throw RpcError(-32093, "Confirmação (e-mail) obrigatória");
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
