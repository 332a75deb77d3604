// The agent namespace: reads and checks each action's parameters, hands them to the assistant
// (agent/assistant.hpp) and turns its errors into the page's codes. Errors name fields, slot ids and
// reason codes only, never keys, prompts, replies, commands or terminal text.
#include "rpc/agent.hpp"

#include <set>

#include "agent/agent_error.hpp"
#include "agent/assistant.hpp"
#include "app/gui_prefs.hpp"
#include "app/session.hpp"
#include "core/pyrules.hpp"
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

// gate: the sign-in check of every action; chats of another account are dropped before any is read.
// The account checked.
std::string gate() {
  std::string account = require_sign_in(GATE)->username;
  ag::own_chats(account);
  return account;
}

// invalid: the refusal of a parameter, named by its field.
[[noreturn]] void invalid(const char* field) { throw RpcError(ERR_VALIDATION, "validation_error", ojson{{"field", field}}); }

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

// send: the checks in their order (message, provider, history, excerpt), then the new chat.
awaitable<ojson> send(std::string account, ojson params) {
  std::string message = strip(param::text(params, "message"));
  if (message.empty()) invalid("message");
  const ojson& pn = param::member(params, "provider_name");
  std::optional<std::string> name;
  if (truthy(pn)) name = param::any_text(pn);
  ag::Chosen chosen = co_await ag::choose_provider(name);
  // A provider made with one account's key never serves the account signed in after it.
  if (gate() != account) refuse(NOT_AUTHENTICATED);
  ojson history = param::member(params, "history");
  if (!history.is_null() && !history.is_array()) invalid("history");
  std::string content = user_content(message, params);
  co_return co_await ag::start_chat(std::move(chosen), std::move(history), std::move(content));
}

// decide: approve or deny the chat's pending proposal.
awaitable<ojson> decide(bool approve, ojson params) {
  auto [chat, pending] = ag::pending_of(param::member(params, "chat_id"), param::member(params, "tool_use_id"));
  if (!approve) {
    std::string reason = param::text(params, "reason");
    co_return co_await ag::deny(chat, pending, reason);
  }
  ojson host_id = param::member(params, "host_id");
  if (host_id.is_null()) invalid("host_id");
  co_return co_await ag::approve(chat, pending, host_id);
}

// slot_param: key_id, or env when key_id is missing or empty; must be a valid slot id.
std::string slot_param(const ojson& params) {
  const ojson& key_id = param::member(params, "key_id");
  const ojson& slot = key_id.is_null() || key_id == "" ? param::member(params, "env") : key_id;
  if (!slot.is_string() || !gui_prefs::is_env_slot(slot.get<std::string>())) invalid("key_id");
  return slot.get<std::string>();
}

// key_value: the key to store, trimmed: text, not empty, at most MAX_KEY_VALUE characters, no NUL.
std::string key_value(const ojson& params) {
  const ojson& raw = param::member(params, "value");
  if (!raw.is_string()) invalid("value");
  std::string value = strip(raw.get<std::string>());
  if (value.empty() || cp_len(value) > MAX_KEY_VALUE || value.find('\0') != std::string::npos) invalid("value");
  return value;
}

// dispatch: every action passes the gate first.
awaitable<ojson> dispatch(const std::string& action, ojson params) {
  static const std::set<std::string> ACTIONS = {"providers", "list_models", "set_key", "clear_key", "send",
                                                "approve", "deny", "cancel", "history_get", "history_set"};
  if (!ACTIONS.count(action)) throw NotImplemented(action);
  std::string account = gate();
  if (action == "send") co_return co_await send(std::move(account), std::move(params));
  if (action == "approve" || action == "deny") co_return co_await decide(action == "approve", std::move(params));
  if (action == "providers") co_return co_await ag::provider_list();
  if (action == "list_models") {
    std::string name = param::any_text(param::member(params, "provider_name"));
    ojson models = co_await ag::model_list(name);
    co_return ojson{{"provider", param::member(params, "provider_name")}, {"models", std::move(models)}};
  }
  if (action == "cancel") {
    ag::cancel(param::member(params, "chat_id"));
    co_return ojson{{"ok", true}};
  }
  if (action == "history_get") {
    ojson history = co_await ag::load_history();
    co_return ojson{{"history", std::move(history)}};
  }
  if (action == "history_set") {
    ojson h = param::member(params, "history");
    if (!h.is_object()) invalid("history");
    ojson history = co_await ag::save_history(std::move(h));
    co_return ojson{{"history", std::move(history)}};
  }
  std::string slot = slot_param(params);
  if (action == "clear_key") co_return co_await ag::clear_key(slot);
  std::string value = key_value(params);
  co_return co_await ag::store_key(slot, value);
}

}  // namespace

namespace agent_ns {

void forget_chats() { ag::forget_chats(); }

RpcError page_error(const qv::agent::AgentError& e) {
  using K = AgentError::Kind;
  auto first = [&e] { return e.names.empty() ? std::string() : e.names.front(); };
  switch (e.kind) {
    case K::NoKey: return RpcError(ERR_NO_KEY, "no_api_key", ojson{{"env", first()}});
    case K::BadProvider: return RpcError(ERR_BAD_PROVIDER, "bad_provider");
    case K::ProviderNotFound: return RpcError(ERR_PROVIDER_NOT_FOUND, "provider_not_found");
    case K::RedactBlocked: return RpcError(ERR_REDACT_BLOCKED, "redact_blocked", ojson{{"reasons", e.names}});
    case K::ChatNotFound: return RpcError(ERR_CHAT, "chat_not_found");
    case K::StaleProposal: return RpcError(ERR_CHAT, "stale_proposal");
    case K::Egress: return RpcError(ERR_EGRESS, "egress_denied", ojson{{"reason", first()}});
    case K::ProviderFailed: break;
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
