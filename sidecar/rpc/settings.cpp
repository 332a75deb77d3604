// The settings namespace: preferences and the saved tab layout (local, non-secret), the account
// settings that follow the cloud account (read only), and the default WireGuard configuration
// (stored sealed, revealed and cleared; only storing and revealing need the session cipher).
// Every request's file work (reads, writes with their fsync, the seal) runs on the worker pool; the
// requests take turns in arrival order, so a read answers what the writes before it left.
#include "app/appenv.hpp"
#include "cloud/controllers.hpp"
#include "core/loop_semaphore.hpp"
#include "core/pyrules.hpp"
#include "app/gui_prefs.hpp"
#include "rpc/handlers.hpp"
#include "rpc/params.hpp"
#include "vault/rules.hpp"
#include "term/wg_store.hpp"

namespace qv::rpc {

namespace {

[[noreturn]] void invalid_params() { throw RpcError(codes::INVALID_PARAMS, "invalid_params"); }

// account_settings: the account settings kept in the configuration; null when it cannot be read.
ojson account_settings() {
  try {
    Config cfg = make_config();
    return cloud::AccountManager(cfg).get_settings().json();
  } catch (const std::exception&) {
    return nullptr;
  }
}

ojson get_all() {
  ojson r = ojson::object();
  r["prefs"] = gui_prefs::load();
  r["syncable"] = gui_prefs::syncable();
  r["local_only"] = gui_prefs::local_only();
  r["account"] = account_settings();
  r["wg_default_present"] = wg_store::has_default();
  r["sync_available"] = false;
  return r;
}

// arg: a member of params; settings answer parameters of the wrong kind, params itself included,
// with -32602 rather than the other namespaces' -32603.
const ojson& arg(const ojson& params, const char* key) {
  if (!params.is_object()) invalid_params();
  return param::member(params, key);
}

ojson dispatch(const std::string& action, const ojson& params) {
  ojson r = ojson::object();
  if (action == "get") return get_all();
  if (action == "set") {
    const ojson& prefs = arg(params, "prefs");
    if (!prefs.is_object()) invalid_params();
    r["prefs"] = gui_prefs::save(prefs);
  } else if (action == "reset") {
    r["prefs"] = gui_prefs::reset();
  } else if (action == "session_get") {
    r["session"] = gui_prefs::load_session();
  } else if (action == "session_set") {
    const ojson& s = arg(params, "session");
    if (!s.is_object()) invalid_params();
    r["session"] = gui_prefs::save_session(s);
  } else if (action == "set_wg_default") {
    // The check a host's own configuration gets (size, sections, keys, Endpoint hosts;
    // validation_error with field "config"), so that a text no tunnel could start from is refused
    // here rather than at term.open.
    const ojson& config = arg(params, "config");
    if (!config.is_string()) invalid_params();
    std::string text = strip(config.get<std::string>());
    if (text.empty()) invalid_params();
    vault_writer::validate_wg(ojson(text), "config");
    wg_store::set_default(text);
    r["ok"] = true;
    r["wg_default_present"] = true;
  } else if (action == "reveal_wg_default") {
    r["config"] = wg_store::get_default().value_or("");
  } else if (action == "clear_wg_default") {
    // Answer what is true after the attempt: a file that could not be removed is still there.
    bool gone = wg_store::clear_default();
    r["ok"] = gone;
    r["wg_default_present"] = gone ? false : wg_store::has_default();
  } else {
    throw NotImplemented(action);
  }
  return r;
}

// turns: the settings requests' queue (event loop only).
LoopSemaphore& turns() {
  static LoopSemaphore s(1);
  return s;
}

}  // namespace

awaitable<ojson> handle_settings(std::string action, ojson params) {
  co_await turns().acquire();
  SemaphoreUnit turn(turns());
  // (GCC 12: a capturing lambda must not be a temporary inside a co_await expression.)
  auto work = [a = std::move(action), p = std::move(params)] { return dispatch(a, p); };
  co_return co_await run_blocking(std::move(work));
}

}  // namespace qv::rpc
