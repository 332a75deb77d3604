// The agent namespace: chat turns with an AI provider in three steps of trust (advice; reading a
// redacted, fenced terminal excerpt; proposing one command that runs only after the user approves
// that very proposal and names the host), the provider list, the key slots, model listing and the
// sealed chat history. Chats live on the event loop only; provider calls, approved commands and every
// file write (audit appends, the key store, the history) run on the worker pool and are awaited;
// the key store and the history take turns, in arrival order, for their read-change-write. Errors and log lines name slot ids, labels and reason codes
// only, never keys, prompts, replies, commands or terminal text.
#include "rpc/agent.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <boost/regex/icu.hpp>

#include "agent/audit.hpp"
#include "agent/danger.hpp"
#include "agent/http.hpp"
#include "agent/keystore.hpp"
#include "agent/prompt.hpp"
#include "agent/providers.hpp"
#include "agent/redact.hpp"
#include "agent/history.hpp"
#include "core/logging.hpp"
#include "core/loop_semaphore.hpp"
#include "core/pyrules.hpp"
#include "core/random.hpp"
#include "app/egress.hpp"
#include "app/gui_prefs.hpp"
#include "rpc/exec.hpp"
#include "rpc/handlers.hpp"
#include "rpc/params.hpp"
#include "app/session.hpp"

namespace qv::rpc {

namespace {

constexpr int ERR_VALIDATION = -32082;
constexpr int ERR_PROVIDER_FAILED = -32083;
constexpr int ERR_PROVIDER_NOT_FOUND = -32084;
constexpr int ERR_CHAT = -32086;
constexpr int ERR_EGRESS = -32087;

constexpr size_t MAX_CHATS = 50;     // open chats kept in memory
constexpr size_t MAX_HISTORY = 20;   // trailing history entries taken from the page
constexpr size_t LABEL_MAX = 64;     // characters of a pane label in the envelope
constexpr size_t MAX_MODELS = 500;   // names answered by list_models
constexpr size_t MAX_KEY_VALUE = 8192;
constexpr size_t MAX_REASON = 200;   // characters of a denial's reason
constexpr size_t CHAT_ID_BYTES = 12; // 16 URL-safe Base64 characters
constexpr const char* EMPTY_PROPOSAL_TEXT = "(proposta de comando vazia)";
constexpr const char* FENCE_REPLACEMENT = "‹terminal_output›";

const SignInGate GATE{NOT_AUTHENTICATED, true};

log::Logger logger() { return log::get("quorvane.agent"); }

// audit: appends one audit event on the worker pool.
awaitable<void> audit(std::string event, ojson fields) {
  auto append = [e = std::move(event), f = std::move(fields)] { qv::agent::audit::write(e, f); };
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

struct PendingProposal {
  std::string tool_use_id, command, why;
};

struct Chat {
  std::string chat_id;
  qv::agent::ProviderPtr provider;  // fixed for the chat's life
  std::string system;
  ojson messages = ojson::array();
  std::string name, model;
  std::optional<PendingProposal> pending;
  bool done = false;
};
using ChatPtr = std::shared_ptr<Chat>;

// CHATS, in insertion order, and the account they belong to.
struct Chats {
  std::vector<ChatPtr> order;
  std::string owner;
};
Chats& chats() {
  static Chats c;
  return c;
}

// gate: the sign-in check of every action; chats of another account are dropped before any is read.
void gate() {
  auto s = require_sign_in(GATE);
  Chats& c = chats();
  if (c.owner != s->username) {
    c.order.clear();
    c.owner = s->username;
  }
}

ChatPtr find_chat(const ojson& id) {
  if (!id.is_string()) return nullptr;
  for (auto& c : chats().order)
    if (c->chat_id == id.get<std::string>()) return c;
  return nullptr;
}

// evict: before a new chat is stored, a full table loses its oldest done chat, else its oldest chat.
void evict() {
  auto& o = chats().order;
  while (o.size() >= MAX_CHATS) {
    auto it = std::find_if(o.begin(), o.end(), [](const ChatPtr& c) { return c->done; });
    o.erase(it != o.end() ? it : o.begin());
  }
}

[[noreturn]] void invalid(const char* field) { throw RpcError(ERR_VALIDATION, "validation_error", ojson{{"field", field}}); }

// provider_entry: the first configured provider named exactly name.
ojson provider_entry(const ojson& agent_prefs, const std::string& name) {
  for (const auto& p : agent_prefs["providers"])
    if (p.value("name", "") == name) return p;
  throw RpcError(ERR_PROVIDER_NOT_FOUND, "provider_not_found");
}

ojson text_message(const char* role, std::string content) { return {{"role", role}, {"content", std::move(content)}}; }

ojson tool_result(const std::string& tool_use_id, std::string text, bool is_error) {
  return {{"role", "user"},
          {"content", ojson::array({{{"type", "tool_result"}, {"tool_use_id", tool_use_id}, {"content", std::move(text)},
                                     {"is_error", is_error}}})}};
}

// excerpt: the redacted terminal text in its envelope, which the excerpt itself can neither close
// nor open.
std::string excerpt(const ojson& attach) {
  static const boost::u32regex fence = boost::make_u32regex("</?\\s*terminal_output[^>]*>", boost::u32regex::perl | boost::u32regex::icase);
  std::string masked = qv::agent::redact(param::text(attach, "text")).text;
  masked = boost::u32regex_replace(masked, fence, FENCE_REPLACEMENT, boost::regex_constants::format_literal);
  const ojson& raw_label = param::member(attach, "host_label");
  std::string label = truthy(raw_label) ? param::any_text(raw_label) : "terminal";
  std::erase_if(label, [](char ch) { return ch == '"' || ch == '\n' || ch == '<' || ch == '>'; });
  label = cp_cut(label, LABEL_MAX);
  int64_t lines = gui_prefs::clamp_int(param::member(attach, "lines"), 0, 0, gui_prefs::READ_LINES_CAP);
  return "<terminal_output pane=\"" + label + "\" lines=\"" + std::to_string(lines) + "\">\n" + masked +
         "\n</terminal_output>";
}

ojson reply_head(const Chat& chat, const std::string& text) {
  return {{"provider", chat.name}, {"model", chat.model}, {"role", "assistant"}, {"text", text}};
}

// Replies and records are built in plain functions, outside the coroutine frames.

RpcError egress_error(const std::string& reason) { return RpcError(ERR_EGRESS, "egress_denied", ojson{{"reason", reason}}); }

// text_reply: a turn that ended the chat.
ojson text_reply(Chat& chat, const qv::agent::TurnResult& t) {
  chat.done = true;
  ojson r = reply_head(chat, t.text);
  r["usage"] = t.usage.is_object() ? t.usage : ojson::object();
  r["done"] = true;
  return r;
}

// tool_reply: a tool turn: an empty command ends the chat; any other becomes the pending proposal,
// inspected and audited.
awaitable<ojson> tool_reply(ChatPtr chat_ptr, qv::agent::TurnResult t) {
  Chat& chat = *chat_ptr;
  auto input_text = [&](const char* key) {
    const ojson& v = param::member(t.input, key);
    return v.is_string() ? strip(v.get<std::string>()) : std::string();
  };
  std::string command = input_text("command"), why = input_text("why");
  if (command.empty()) {
    chat.done = true;
    ojson r = reply_head(chat, t.text.empty() ? EMPTY_PROPOSAL_TEXT : t.text);
    r["done"] = true;
    co_return r;
  }
  chat.messages.push_back({{"role", "assistant"}, {"content", t.assistant_content}});
  chat.pending = PendingProposal{t.tool_use_id, command, why};
  ojson danger = qv::agent::inspect(command);
  ojson r = reply_head(chat, t.text);
  r["done"] = false;
  r["proposal"] = {{"chat_id", chat.chat_id}, {"tool_use_id", t.tool_use_id}, {"command", command}, {"why", why}, {"danger", danger}};
  // (GCC 12: no braced temporaries inside a co_await expression.)
  ojson event = {{"chat", chat.chat_id},
                 {"provider", chat.name},
                 {"model", chat.model},
                 {"command_sha", qv::agent::audit::cmd_sha(command)},
                 {"danger", danger["matched"].empty() ? ojson() : danger["matched"]}};
  co_await audit("proposed", std::move(event));
  co_return r;
}

// run_and_respond: one provider turn over the chat, and its reply.
awaitable<ojson> run_and_respond(ChatPtr chat) {
  // Blocking work is named before it is awaited: GCC 12 destroys a temporary lambda inside a co_await
  // expression twice.
  auto turn = [p = chat->provider, s = chat->system, m = chat->messages] { return p->run_turn(s, m); };
  qv::agent::TurnResult t;
  try {
    t = co_await run_blocking(std::move(turn));
  } catch (const RpcError&) {
    throw;
  } catch (const EgressDenied& e) {
    logger()->warn("egress do agente recusado ({})", e.reason);
    throw egress_error(e.reason);
  } catch (const std::exception&) {
    logger()->warn("provedor do agente falhou");
    throw RpcError(ERR_PROVIDER_FAILED, "provider_failed");
  }
  if (t.kind == "tool") co_return co_await tool_reply(chat, std::move(t));
  co_return text_reply(*chat, t);
}

// resolve_pending: the chat and its proposal, taken out of the chat before anything awaits, so one
// proposal is approved or denied once.
std::pair<ChatPtr, PendingProposal> resolve_pending(const ojson& params) {
  ChatPtr chat = find_chat(param::member(params, "chat_id"));
  if (!chat || !chat->pending) throw RpcError(ERR_CHAT, "chat_not_found");
  const ojson& id = param::member(params, "tool_use_id");
  if (!id.is_string() || id.get<std::string>() != chat->pending->tool_use_id) throw RpcError(ERR_CHAT, "stale_proposal");
  return {chat, *chat->pending};
}

std::string format_result(int code, const std::string& out, const std::string& err) {
  std::string text = "exit_code: " + std::to_string(code);
  if (!out.empty()) text += "\nstdout:\n" + cp_cut(out, exec::MAX_OUTPUT);
  if (!err.empty()) text += "\nstderr:\n" + cp_cut(err, exec::MAX_OUTPUT);
  return text;
}

// open_chat: the checks of agent.send and its new chat, stored before the provider is called.
ChatPtr open_chat(const ojson& params) {
  gate();
  std::string message = strip(param::text(params, "message"));
  if (message.empty()) invalid("message");
  ojson prefs = gui_prefs::load()["agent"];
  const ojson& pn = param::member(params, "provider_name");
  std::string name = truthy(pn) ? param::any_text(pn) : prefs["default_provider"].get<std::string>();
  ojson entry = provider_entry(prefs, name);
  auto provider = qv::agent::make_provider(entry);
  std::string system = qv::agent::build_system(prefs["system_prompt_extra"].get<std::string>());

  ojson messages = ojson::array();
  const ojson& history = param::member(params, "history");
  if (!history.is_null() && !history.is_array()) invalid("history");
  if (history.is_array()) {
    size_t from = history.size() > MAX_HISTORY ? history.size() - MAX_HISTORY : 0;
    for (size_t i = from; i < history.size(); ++i) {
      const ojson& h = history[i];
      const ojson& role = param::member(h, "role");
      const ojson& text = param::member(h, "text");
      if (!(role == "user" || role == "assistant") || !text.is_string()) continue;
      std::string t = strip(text.get<std::string>());
      if (!t.empty()) messages.push_back(text_message(role == "user" ? "user" : "assistant", t));
    }
  }
  std::string content = message;
  const ojson& attach = param::member(params, "attach_buffer");
  if (attach.is_object() && !strip(param::text(attach, "text")).empty()) content += "\n\n" + excerpt(attach);
  messages.push_back(text_message("user", std::move(content)));

  auto chat = std::make_shared<Chat>();
  chat->chat_id = urlsafe_token(CHAT_ID_BYTES);
  chat->provider = std::move(provider);
  chat->system = std::move(system);
  chat->messages = std::move(messages);
  chat->name = entry.value("name", "");
  chat->model = entry.value("model", "");
  evict();
  chats().order.push_back(chat);
  return chat;
}

awaitable<ojson> send(ojson params) { co_return co_await run_and_respond(open_chat(params)); }

// record_run: the tool result of an approved command's run; the `executed` member of the reply. The
// caller appends the executed audit event (executed_event).
ojson record_run(Chat& chat, const PendingProposal& pending, const ojson& host_id, const qv::term::exec::OneResult& run) {
  ojson exit_code = run.exit_code ? ojson(*run.exit_code) : ojson();
  ojson error = run.reason ? ojson(*run.reason) : ojson();
  if (run.reason)
    chat.messages.push_back(tool_result(pending.tool_use_id, "erro de execução: " + *run.reason, true));
  else
    chat.messages.push_back(tool_result(pending.tool_use_id, format_result(run.exit_code.value_or(-1), run.out, run.err),
                                        run.exit_code.value_or(-1) != 0));
  return {{"host_id", host_id}, {"exit_code", exit_code}, {"error", error}};
}

// executed_event: the executed audit event's fields.
ojson executed_event(const Chat& chat, const PendingProposal& pending, const ojson& executed,
                     const qv::term::exec::OneResult& run) {
  return {{"chat", chat.chat_id},
          {"host_id", executed["host_id"]},
          {"command_sha", qv::agent::audit::cmd_sha(pending.command)},
          {"exit_code", executed["exit_code"]},
          {"error", executed["error"]},
          {"stdout_bytes", cp_len(run.out)},
          {"stderr_bytes", cp_len(run.err)}};
}

awaitable<ojson> approve(ojson params) {
  gate();
  auto [chat, pending] = resolve_pending(params);
  ojson host_id = param::member(params, "host_id");
  if (host_id.is_null()) invalid("host_id");
  chat->pending.reset();
  auto job = [host_id, command = pending.command] { return exec::run_one(host_id, command); };
  auto run = co_await run_blocking(std::move(job));
  ojson executed = record_run(*chat, pending, host_id, run);
  ojson event = executed_event(*chat, pending, executed, run);
  co_await audit("executed", std::move(event));
  ojson r = co_await run_and_respond(chat);
  r["executed"] = std::move(executed);
  co_return r;
}

// record_denial: the refusal as the tool result (the caller appends the denied audit event).
void record_denial(Chat& chat, const PendingProposal& pending, const std::string& reason) {
  std::string text = "O usuário NEGOU este comando.";
  if (!reason.empty()) text += " Motivo: " + reason;
  chat.messages.push_back(tool_result(pending.tool_use_id, std::move(text), true));
  chat.pending.reset();
}

awaitable<ojson> deny(ojson params) {
  gate();
  auto [chat, pending] = resolve_pending(params);
  std::string reason = cp_cut(strip(param::text(params, "reason")), MAX_REASON);
  record_denial(*chat, pending, reason);
  ojson event = {{"chat", chat->chat_id},
                 {"command_sha", qv::agent::audit::cmd_sha(pending.command)},
                 {"reason", reason.empty() ? ojson() : ojson(reason)}};
  co_await audit("denied", std::move(event));
  co_return co_await run_and_respond(chat);
}

ojson cancel(const ojson& params) {
  gate();
  auto& o = chats().order;
  const ojson& id = param::member(params, "chat_id");
  if (ChatPtr chat = find_chat(id)) {
    chat->done = true;
    std::erase(o, chat);
  }
  return {{"ok", true}};
}

// models_reply: the names trimmed, without blanks and repeats (first seen wins), at most MAX_MODELS.
ojson models_reply(const ojson& sent, const std::vector<std::string>& names) {
  ojson models = ojson::array();
  std::set<std::string> seen;
  for (const auto& n : names) {
    std::string t = strip(n);
    if (t.empty() || !seen.insert(t).second) continue;
    models.push_back(t);
    if (models.size() == MAX_MODELS) break;
  }
  return {{"provider", sent}, {"models", models}};
}

awaitable<ojson> list_models(ojson params) {
  gate();
  ojson entry = provider_entry(gui_prefs::load()["agent"], param::any_text(param::member(params, "provider_name")));
  auto provider = qv::agent::make_provider(entry);
  auto listing = [provider] { return provider->list_models(); };
  std::vector<std::string> names;
  try {
    names = co_await run_blocking(std::move(listing));
  } catch (const RpcError&) {
    throw;
  } catch (const EgressDenied& e) {
    logger()->warn("egress recusado em agent.list_models ({})", e.reason);
    throw egress_error(e.reason);
  } catch (const std::exception&) {
    logger()->warn("agent.list_models falhou");
    throw RpcError(ERR_PROVIDER_FAILED, "provider_failed");
  }
  co_return models_reply(param::member(params, "provider_name"), names);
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
  auto store = [slot, value] { qv::agent::keystore::set_key(slot, value); };
  co_await in_turn(std::move(store));
  ojson event = {{"key_id", slot}};
  co_await audit("key_set", std::move(event));
  co_return ojson{{"ok", true}, {"key_id", slot}, {"key_present", true}};
}

awaitable<ojson> clear_key(ojson params) {
  gate();
  std::string slot = slot_param(params);
  auto clear = [slot] { qv::agent::keystore::clear_key(slot); };
  co_await in_turn(std::move(clear));
  ojson event = {{"key_id", slot}};
  co_await audit("key_cleared", std::move(event));
  co_return ojson{{"ok", true}, {"key_id", slot}, {"key_present", false}};
}

ojson providers() {
  gate();
  ojson prefs = gui_prefs::load()["agent"];
  ojson list = ojson::array();
  for (const auto& p : prefs["providers"]) {
    std::string slot = p.value("api_key_env", "");
    list.push_back({{"name", p["name"]},
                    {"type", p["type"]},
                    {"model", p["model"]},
                    {"base_url", p.value("base_url", ojson())},
                    {"api_key_env", slot},
                    {"key_present", qv::agent::keystore::has_key(slot)}});
  }
  return {{"providers", list}, {"default_provider", prefs["default_provider"]}, {"read_lines", prefs["read_lines"]}};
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

}  // namespace

namespace agent_ns {

void forget_chats() { chats().order.clear(); }

}  // namespace agent_ns

awaitable<ojson> handle_agent(std::string action, ojson params) {
  if (action == "providers") co_return providers();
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

}  // namespace qv::rpc
