// The agent namespace: reads each action's parameters, runs the chat steps of agent/chat.hpp, awaits
// the blocking work on the worker pool (provider calls, approved commands, the key store, the
// history, audit appends) and turns the assistant's errors into the page's codes. Chats live on the
// event loop only; the key store and the history take turns, in arrival order, for their
// read-change-write. Errors and log lines name slot ids, labels and reason codes only, never keys,
// prompts, replies, commands or terminal text.
#include "rpc/agent.hpp"

#include "agent/agent_error.hpp"
#include "agent/audit.hpp"
#include "agent/chat.hpp"
#include "agent/history.hpp"
#include "agent/keystore.hpp"
#include "agent/prompt.hpp"
#include "app/egress.hpp"
#include "app/gui_prefs.hpp"
#include "app/session.hpp"
#include "core/logging.hpp"
#include "core/loop_semaphore.hpp"
#include "core/pyrules.hpp"
#include "rpc/exec.hpp"
#include "rpc/handlers.hpp"
#include "rpc/params.hpp"

namespace qv::rpc {

namespace {

namespace ag = qv::agent;
using ag::AgentError;

constexpr int ERR_NO_KEY = -32080;
constexpr int ERR_BAD_PROVIDER = -32081;
constexpr int ERR_VALIDATION = -32082;
constexpr int ERR_PROVIDER_FAILED = -32083;
constexpr int ERR_PROVIDER_NOT_FOUND = -32084;
constexpr int ERR_REDACT_BLOCKED = -32085;
constexpr int ERR_CHAT = -32086;
constexpr int ERR_EGRESS = -32087;

constexpr size_t MAX_KEY_VALUE = 8192;  // characters of a stored key

const SignInGate GATE{NOT_AUTHENTICATED, true};

log::Logger logger() { return log::get("quorvane.agent"); }

ag::ChatTable& chats() {
  static ag::ChatTable t;
  return t;
}

// gate: the sign-in check of every action; chats of another account are dropped before any is read.
// The account checked.
std::string gate() {
  std::string account = require_sign_in(GATE)->username;
  chats().own(account);
  return account;
}

[[noreturn]] void invalid(const char* field) { throw RpcError(ERR_VALIDATION, "validation_error", ojson{{"field", field}}); }

// audit: appends one audit event on the worker pool.
awaitable<void> audit(std::string event, ojson fields) {
  auto append = [e = std::move(event), f = std::move(fields)] { ag::audit::write(e, f); };
  co_await run_blocking(std::move(append));
}

// file_turns: the key store's and the history's queue (event loop only): one read-change-write of
// those files at a time, in arrival order.
LoopSemaphore& file_turns() {
  static LoopSemaphore s(1);
  return s;
}

// in_turn: fn on the worker pool, in its turn of file_turns.
template <class F>
awaitable<std::invoke_result_t<F>> in_turn(F fn) {
  co_await file_turns().acquire();
  SemaphoreUnit turn(file_turns());
  co_return co_await run_blocking(std::move(fn));
}

// Replies and records are built in plain functions, outside the coroutine frames.

RpcError egress_error(const std::string& reason) { return RpcError(ERR_EGRESS, "egress_denied", ojson{{"reason", reason}}); }

// provider_call: fn, a provider call, on the worker pool; the guard's refusal and any other failure
// are logged (reason code only) and answered with the page's codes.
template <class F>
awaitable<std::invoke_result_t<F>> provider_call(F fn, const char* egress_log, const char* failure_log) {
  try {
    co_return co_await run_blocking(std::move(fn));
  } catch (const RpcError&) {
    throw;
  } catch (const EgressDenied& e) {
    logger()->warn(fmt::runtime(egress_log), e.reason);
    throw egress_error(e.reason);
  } catch (const std::exception&) {
    logger()->warn(failure_log);
    throw RpcError(ERR_PROVIDER_FAILED, "provider_failed");
  }
}

// made_provider: the provider of a configured entry, made on the worker pool in its turn of the key
// store (making it reads and opens the slot's key).
awaitable<ag::ProviderPtr> made_provider(ojson entry) {
  auto make = [e = std::move(entry)] { return ag::make_provider(e); };
  co_return co_await in_turn(std::move(make));
}

// run_and_respond: one provider turn over the chat, and its reply.
awaitable<ojson> run_and_respond(ag::ChatPtr chat) {
  // Blocking work is named before it is awaited: GCC 12 destroys a temporary lambda inside a co_await
  // expression twice.
  auto turn = [p = chat->provider, s = chat->system, m = chat->messages] { return p->run_turn(s, m); };
  ag::TurnResult t = co_await provider_call(std::move(turn), "egress do agente recusado ({})", "provedor do agente falhou");
  ag::Turn done = ag::apply_turn(*chat, t);
  if (!done.proposed_event.is_null()) co_await audit("proposed", std::move(done.proposed_event));
  co_return std::move(done.reply);
}

// user_content: the message, with the attached terminal excerpt when its text is not blank.
std::string user_content(const std::string& message, const ojson& params) {
  const ojson& attach = param::member(params, "attach_buffer");
  if (!attach.is_object() || strip(param::text(attach, "text")).empty()) return message;
  const ojson& label = param::member(attach, "host_label");
  std::optional<std::string> given;
  if (truthy(label)) given = param::any_text(label);
  int64_t lines = gui_prefs::clamp_int(param::member(attach, "lines"), 0, 0, gui_prefs::READ_LINES_CAP);
  return message + "\n\n" + ag::excerpt(param::text(attach, "text"), given, lines);
}

// send: the checks in their order (message, provider, history, excerpt), then the new chat, stored
// before its first turn.
awaitable<ojson> send(ojson params) {
  std::string account = gate();
  std::string message = strip(param::text(params, "message"));
  if (message.empty()) invalid("message");
  ojson prefs = gui_prefs::load()["agent"];
  const ojson& pn = param::member(params, "provider_name");
  std::string name = truthy(pn) ? param::any_text(pn) : prefs["default_provider"].get<std::string>();
  ojson entry = ag::provider_entry(prefs, name);
  ag::ProviderPtr provider = co_await made_provider(entry);
  // A provider made with one account's key never serves the account signed in after it.
  if (gate() != account) refuse(NOT_AUTHENTICATED);
  std::string system = ag::build_system(prefs["system_prompt_extra"].get<std::string>());
  const ojson& history = param::member(params, "history");
  if (!history.is_null() && !history.is_array()) invalid("history");
  ojson messages = ag::transcript(history, user_content(message, params));
  co_return co_await run_and_respond(chats().add(std::move(provider), entry, std::move(system), std::move(messages)));
}

awaitable<ojson> approve(ojson params) {
  gate();
  auto [chat, pending] = chats().resolve_pending(param::member(params, "chat_id"), param::member(params, "tool_use_id"));
  ojson host_id = param::member(params, "host_id");
  if (host_id.is_null()) invalid("host_id");
  chat->pending.reset();
  auto job = [host_id, command = pending.command] { return exec::run_one(host_id, command); };
  auto run = co_await run_blocking(std::move(job));
  ojson executed = ag::record_run(*chat, pending, host_id, run);
  ojson event = ag::executed_event(*chat, pending, executed, run);
  co_await audit("executed", std::move(event));
  ojson r = co_await run_and_respond(chat);
  r["executed"] = std::move(executed);
  co_return r;
}

awaitable<ojson> deny(ojson params) {
  gate();
  auto [chat, pending] = chats().resolve_pending(param::member(params, "chat_id"), param::member(params, "tool_use_id"));
  ojson event = ag::record_denial(*chat, pending, param::text(params, "reason"));
  co_await audit("denied", std::move(event));
  co_return co_await run_and_respond(chat);
}

ojson cancel(const ojson& params) {
  gate();
  chats().cancel(param::member(params, "chat_id"));
  return {{"ok", true}};
}

awaitable<ojson> list_models(ojson params) {
  gate();
  ojson entry = ag::provider_entry(gui_prefs::load()["agent"], param::any_text(param::member(params, "provider_name")));
  ag::ProviderPtr provider = co_await made_provider(std::move(entry));
  auto listing = [provider] { return provider->list_models(); };
  auto names = co_await provider_call(std::move(listing), "egress recusado em agent.list_models ({})", "agent.list_models falhou");
  co_return ojson{{"provider", param::member(params, "provider_name")}, {"models", ag::model_names(names)}};
}

// slot_param: key_id, or env when key_id is missing or empty; must be a valid slot id.
std::string slot_param(const ojson& params) {
  const ojson& key_id = param::member(params, "key_id");
  const ojson& slot = key_id.is_null() || key_id == "" ? param::member(params, "env") : key_id;
  if (!slot.is_string() || !gui_prefs::is_env_slot(slot.get<std::string>())) invalid("key_id");
  return slot.get<std::string>();
}

awaitable<ojson> set_key(ojson params) {
  gate();
  std::string slot = slot_param(params);
  const ojson& raw = param::member(params, "value");
  if (!raw.is_string()) invalid("value");
  std::string value = strip(raw.get<std::string>());
  if (value.empty() || cp_len(value) > MAX_KEY_VALUE || value.find('\0') != std::string::npos) invalid("value");
  auto store = [slot, value] { ag::keystore::set_key(slot, value); };
  co_await in_turn(std::move(store));
  ojson event = {{"key_id", slot}};
  co_await audit("key_set", std::move(event));
  co_return ojson{{"ok", true}, {"key_id", slot}, {"key_present", true}};
}

awaitable<ojson> clear_key(ojson params) {
  gate();
  std::string slot = slot_param(params);
  auto clear = [slot] { ag::keystore::clear_key(slot); };
  co_await in_turn(std::move(clear));
  ojson event = {{"key_id", slot}};
  co_await audit("key_cleared", std::move(event));
  co_return ojson{{"ok", true}, {"key_id", slot}, {"key_present", false}};
}

// provider_list: the configured providers and whether each one's key is stored (file reads: worker
// pool only).
ojson provider_list() {
  ojson prefs = gui_prefs::load()["agent"];
  ojson list = ojson::array();
  for (const auto& p : prefs["providers"]) {
    std::string slot = p.value("api_key_env", "");
    list.push_back({{"name", p["name"]},
                    {"type", p["type"]},
                    {"model", p["model"]},
                    {"base_url", p.value("base_url", ojson())},
                    {"api_key_env", slot},
                    {"key_present", ag::keystore::has_key(slot)}});
  }
  return {{"providers", list}, {"default_provider", prefs["default_provider"]}, {"read_lines", prefs["read_lines"]}};
}

awaitable<ojson> providers() {
  gate();
  auto read = [] { return provider_list(); };
  co_return co_await in_turn(std::move(read));
}

awaitable<ojson> history_get() {
  gate();
  auto load = [] { return agent_history::load(); };
  ojson history = co_await in_turn(std::move(load));
  co_return ojson{{"history", std::move(history)}};
}

awaitable<ojson> history_set(ojson params) {
  gate();
  const ojson& h = param::member(params, "history");
  if (!h.is_object()) invalid("history");
  auto save = [h] { return agent_history::save(h); };
  ojson history = co_await in_turn(std::move(save));
  co_return ojson{{"history", std::move(history)}};
}

awaitable<ojson> dispatch(const std::string& action, ojson params) {
  if (action == "providers") co_return co_await providers();
  if (action == "list_models") co_return co_await list_models(std::move(params));
  if (action == "set_key") co_return co_await set_key(std::move(params));
  if (action == "clear_key") co_return co_await clear_key(std::move(params));
  if (action == "send") co_return co_await send(std::move(params));
  if (action == "approve") co_return co_await approve(std::move(params));
  if (action == "deny") co_return co_await deny(std::move(params));
  if (action == "cancel") co_return cancel(params);
  if (action == "history_get") co_return co_await history_get();
  if (action == "history_set") co_return co_await history_set(std::move(params));
  throw NotImplemented(action);
}

}  // namespace

namespace agent_ns {

void forget_chats() { chats().clear(); }

RpcError page_error(const qv::agent::AgentError& e) {
  using K = AgentError::Kind;
  switch (e.kind) {
    case K::NoKey:
      return RpcError(ERR_NO_KEY, "no_api_key", ojson{{"env", e.names.empty() ? "" : e.names.front()}});
    case K::BadProvider:
      return RpcError(ERR_BAD_PROVIDER, "bad_provider");
    case K::ProviderNotFound:
      return RpcError(ERR_PROVIDER_NOT_FOUND, "provider_not_found");
    case K::RedactBlocked:
      return RpcError(ERR_REDACT_BLOCKED, "redact_blocked", ojson{{"reasons", e.names}});
    case K::ChatNotFound:
      return RpcError(ERR_CHAT, "chat_not_found");
    case K::StaleProposal:
      return RpcError(ERR_CHAT, "stale_proposal");
  }
  return RpcError(ERR_PROVIDER_FAILED, "provider_failed");
}

}  // namespace agent_ns

awaitable<ojson> handle_agent(std::string action, ojson params) {
  try {
    co_return co_await dispatch(action, std::move(params));
  } catch (const AgentError& e) {
    throw agent_ns::page_error(e);
  }
}

}  // namespace qv::rpc
