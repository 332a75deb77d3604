/*
 * Turns one parsed request into one reply by splitting its method into namespace and action and
 * awaiting the handler the table gives for that namespace. The reply carries the request's id with
 * either a result or an error. Malformed requests throw before any handler runs, while exceptions
 * from a handler are turned into error replies.
 */
#include "rpc/router.hpp"

#include <array>
#include <utility>

#include "core/logging.hpp"
#include "core/pyrules.hpp"
#include "rpc/handlers.hpp"
#include "rpc/page_errors.hpp"
#include "rpc/sftp.hpp"
#include "term/registry.hpp"

namespace qv::rpc {

namespace {

const std::array<std::pair<const char*, Handler>, 14> HANDLERS = {{
    {"health", handle_health},
    {"auth", handle_auth},
    {"account", handle_account},
    {"admin", handle_admin},
    {"sync", handle_sync},
    {"vault", handle_vault},
    {"keys", handle_keys},
    {"term", handle_term},
    {"sftp", handle_sftp},
    {"settings", handle_settings},
    {"import", handle_import},
    {"exec", handle_exec},
    {"agent", handle_agent},
    {"probe", handle_probe},
}};

ojson error_reply(const ojson& id, ojson err) {
  ojson r = ojson::object();
  r["id"] = id;
  r["error"] = std::move(err);
  return r;
}

ojson method_not_found() {
  return ojson{{"code", codes::METHOD_NOT_FOUND}, {"message", "Method not found"}};
}

}  // namespace

awaitable<ojson> handle_rpc(ojson req) {
  if (!req.is_object()) throw BadRequest("request is not an object");
  // A request without an id is still answered, with a null id.
  ojson id = req.contains("id") ? req["id"] : ojson(nullptr);
  std::string method;
  if (req.contains("method")) {
    if (!req["method"].is_string()) throw BadRequest("method is not text");
    method = req["method"].get<std::string>();
  }
  ojson params = req.contains("params") ? req["params"] : ojson(nullptr);
  // Only values that truthy() rejects become an empty object; others, such as a filled array,
  // reach the handler unchanged.
  if (!truthy(params)) params = ojson::object();

  // Splits at the first dot only: "probe.hosts" gives "probe" and "hosts", "a.b.c" gives "a" and
  // "b.c", and "health" gives an empty action.
  auto dot = method.find('.');
  std::string ns = dot == std::string::npos ? method : method.substr(0, dot);
  std::string action = dot == std::string::npos ? "" : method.substr(dot + 1);

  Handler h = nullptr;
  for (auto& [name, fn] : HANDLERS)
    if (ns == name) h = fn;
  if (!h) co_return error_reply(id, method_not_found());

  std::string internal;
  try {
    ojson result = co_await h(action, std::move(params));
    ojson r = ojson::object();
    r["id"] = id;
    r["result"] = std::move(result);
    co_return r;
  } catch (const NotImplemented&) {
    // An unknown action gets the same answer as an unknown namespace.
    co_return error_reply(id, method_not_found());
  } catch (const RpcError& e) {
    co_return error_reply(id, e.to_dict());
  } catch (const std::exception& e) {
    // An exception that page_error recognises keeps its own code; the rest fall through to the log
    // and the generic reply below.
    if (auto page = page_error(std::current_exception())) co_return error_reply(id, page->to_dict());
    internal = log::trace(e);
  } catch (...) {
    internal = "unknown exception";
  }
  // The details go to the log, and the caller gets only the fixed internal_error.
  log::get("rpc.router")->error("Erro não tratado em {}:\n{}", method, internal);
  co_return error_reply(id, ojson{{"code", codes::INTERNAL_ERROR}, {"message", "internal_error"}});
}

}  // namespace qv::rpc
