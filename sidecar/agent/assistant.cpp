#include "agent/assistant.hpp"

#include "agent/agent_error.hpp"
#include "agent/audit.hpp"
#include "agent/history.hpp"
#include "agent/keystore.hpp"
#include "agent/prompt.hpp"
#include "app/egress.hpp"
#include "app/gui_prefs.hpp"
#include "core/logging.hpp"
#include "core/loop_semaphore.hpp"
#include "term/exec_runner.hpp"

namespace qv::agent {

namespace {

log::Logger logger() { return log::get("quorvane.agent"); }

ChatTable& chats() {
  static ChatTable t;
  return t;
}

// audit_event: appends one audit event on the worker pool.
awaitable<void> audit_event(std::string event, ojson fields) {
  auto append = [e = std::move(event), f = std::move(fields)] { audit::write(e, f); };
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

// provider_call: fn, a provider call, on the worker pool; the guard's refusal and any other failure
// are logged (reason code only) and raised as Egress and ProviderFailed.
template <class F>
awaitable<std::invoke_result_t<F>> provider_call(F fn, const char* egress_log, const char* failure_log) {
  try {
    co_return co_await run_blocking(std::move(fn));
  } catch (const EgressDenied& e) {
    logger()->warn(fmt::runtime(egress_log), e.reason);
    throw AgentError(AgentError::Kind::Egress, "egress_denied", {e.reason});
  } catch (const std::exception&) {
    logger()->warn(failure_log);
    throw AgentError(AgentError::Kind::ProviderFailed, "provider_failed");
  }
}

// made_provider: the provider of a configured entry, made on the worker pool in its turn of the key
// store (making it reads and opens the slot's key).
awaitable<ProviderPtr> made_provider(ojson entry) {
  auto make = [e = std::move(entry)] { return make_provider(e); };
  co_return co_await in_turn(std::move(make));
}

// run_and_respond: one provider turn over the chat, and its reply.
awaitable<ojson> run_and_respond(ChatPtr chat) {
  // Blocking work is named before it is awaited: GCC 12 destroys a temporary lambda inside a co_await
  // expression twice.
  auto turn = [p = chat->provider, s = chat->system, m = chat->messages] { return p->run_turn(s, m); };
  TurnResult t = co_await provider_call(std::move(turn), "egress do agente recusado ({})", "provedor do agente falhou");
  Turn done = apply_turn(*chat, t);
  if (!done.proposed_event.is_null()) co_await audit_event("proposed", std::move(done.proposed_event));
  co_return std::move(done.reply);
}

// providers_read: the configured providers and whether each one's key is stored (file reads: worker
// pool only).
ojson providers_read() {
  ojson prefs = gui_prefs::load()["agent"];
  ojson list = ojson::array();
  for (const auto& p : prefs["providers"]) {
    std::string slot = p.value("api_key_env", "");
    list.push_back({{"name", p["name"]},
                    {"type", p["type"]},
                    {"model", p["model"]},
                    {"base_url", p.value("base_url", ojson())},
                    {"api_key_env", slot},
                    {"key_present", keystore::has_key(slot)}});
  }
  return {{"providers", list}, {"default_provider", prefs["default_provider"]}, {"read_lines", prefs["read_lines"]}};
}

}  // namespace

void own_chats(const std::string& account) { chats().own(account); }

void forget_chats() { chats().clear(); }

awaitable<Chosen> choose_provider(std::optional<std::string> name) {
  ojson prefs = gui_prefs::load()["agent"];
  Chosen c;
  c.entry = provider_entry(prefs, name ? *name : prefs["default_provider"].get<std::string>());
  c.provider = co_await made_provider(c.entry);
  c.system_extra = prefs["system_prompt_extra"].get<std::string>();
  co_return c;
}

awaitable<ojson> start_chat(Chosen chosen, ojson history, std::string content) {
  std::string system = build_system(chosen.system_extra);
  ojson messages = transcript(history, std::move(content));
  co_return co_await run_and_respond(chats().add(std::move(chosen.provider), chosen.entry, std::move(system), std::move(messages)));
}

std::pair<ChatPtr, PendingProposal> pending_of(const ojson& chat_id, const ojson& tool_use_id) {
  return chats().resolve_pending(chat_id, tool_use_id);
}

awaitable<ojson> approve(ChatPtr chat, PendingProposal pending, ojson host_id) {
  chat->pending.reset();
  auto job = [host_id, command = pending.command] { return term::exec::run_one(host_id, command); };
  auto run = co_await run_blocking(std::move(job));
  ojson executed = record_run(*chat, pending, host_id, run);
  ojson event = executed_event(*chat, pending, executed, run);
  co_await audit_event("executed", std::move(event));
  ojson r = co_await run_and_respond(chat);
  r["executed"] = std::move(executed);
  co_return r;
}

awaitable<ojson> deny(ChatPtr chat, PendingProposal pending, std::string reason) {
  ojson event = record_denial(*chat, pending, reason);
  co_await audit_event("denied", std::move(event));
  co_return co_await run_and_respond(chat);
}

void cancel(const ojson& chat_id) { chats().cancel(chat_id); }

awaitable<ojson> model_list(std::string provider_name) {
  ojson entry = provider_entry(gui_prefs::load()["agent"], provider_name);
  ProviderPtr provider = co_await made_provider(std::move(entry));
  auto listing = [provider] { return provider->list_models(); };
  auto names = co_await provider_call(std::move(listing), "egress recusado em agent.list_models ({})", "agent.list_models falhou");
  co_return model_names(names);
}

awaitable<ojson> store_key(std::string slot, std::string value) {
  auto store = [slot, value] { keystore::set_key(slot, value); };
  co_await in_turn(std::move(store));
  ojson event = {{"key_id", slot}};
  co_await audit_event("key_set", std::move(event));
  co_return ojson{{"ok", true}, {"key_id", slot}, {"key_present", true}};
}

awaitable<ojson> clear_key(std::string slot) {
  auto clear = [slot] { keystore::clear_key(slot); };
  co_await in_turn(std::move(clear));
  ojson event = {{"key_id", slot}};
  co_await audit_event("key_cleared", std::move(event));
  co_return ojson{{"ok", true}, {"key_id", slot}, {"key_present", false}};
}

awaitable<ojson> provider_list() {
  auto read = [] { return providers_read(); };
  co_return co_await in_turn(std::move(read));
}

awaitable<ojson> load_history() {
  auto load = [] { return agent_history::load(); };
  co_return co_await in_turn(std::move(load));
}

awaitable<ojson> save_history(ojson history) {
  auto save = [h = std::move(history)] { return agent_history::save(h); };
  co_return co_await in_turn(std::move(save));
}

}  // namespace qv::agent
