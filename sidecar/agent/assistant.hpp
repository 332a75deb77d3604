// The assistant's steps as the page asks for them: a chat begun with a provider, its turns, the one
// proposed command decided by approval (the command runs on its host and its result goes back to the
// model) or denial, the model listing, the key store, the provider list and the history. The open
// chats belong to one account (agent/chat.hpp).
//
// Owner thread: the event loop. The chats are read and changed there only; the blocking work
// (provider calls, approved commands, the key store, the history, audit appends) runs on the worker
// pool and is awaited, the key store's and the history's read-change-write one at a time in arrival
// order. Failures are AgentError (a refused destination is Egress, any other failed provider call
// ProviderFailed, both logged by their reason code only). Errors and log lines name slot ids, labels
// and reason codes only, never keys, prompts, replies, commands or terminal text.
#pragma once
#include <optional>
#include <string>
#include <utility>

#include "agent/chat.hpp"
#include "core/async.hpp"

namespace qv::agent {

// own_chats: the chats for this account; those of another one are dropped first.
void own_chats(const std::string& account);
// forget_chats: every open chat dropped with its pending proposal and provider object (sign-out).
void forget_chats();

// Chosen: a configured provider made for a new chat, and the system text's extra from the same
// preferences.
struct Chosen {
  ProviderPtr provider;
  ojson entry;
  std::string system_extra;
};

// choose_provider: the configured provider named `name` (the default provider when none), made in its
// turn of the key store (making it reads and opens the slot's key). ProviderNotFound, BadProvider,
// NoKey.
awaitable<Chosen> choose_provider(std::optional<std::string> name);

// start_chat: a new chat with the chosen provider, the page's history window and the user content,
// stored before its first turn; the turn's reply.
awaitable<ojson> start_chat(Chosen chosen, ojson history, std::string content);

// pending_of: the chat of chat_id and its proposal (ChatNotFound, StaleProposal). No await comes
// between this and approve or deny, so one proposal is decided once.
std::pair<ChatPtr, PendingProposal> pending_of(const ojson& chat_id, const ojson& tool_use_id);
// approve: the proposal leaves the chat, its command runs on the host (a direct SSH connection: no
// jump host, no tunnel), the run is recorded and audited, and the next turn's reply comes back with
// `executed`.
awaitable<ojson> approve(ChatPtr chat, PendingProposal pending, ojson host_id);
// deny: the refusal with its reason recorded and audited; the next turn's reply.
awaitable<ojson> deny(ChatPtr chat, PendingProposal pending, std::string reason);
// cancel: the chat of that id, if any, ended and dropped.
void cancel(const ojson& chat_id);

// model_list: the model names the named provider offers (model_names of agent/chat.hpp).
awaitable<ojson> model_list(std::string provider_name);

// store_key / clear_key: the slot's key stored (value already checked) or removed, audited
// ("key_set", "key_cleared"): {ok: true, key_id, key_present}.
awaitable<ojson> store_key(std::string slot, std::string value);
awaitable<ojson> clear_key(std::string slot);

// provider_list: {providers, default_provider, read_lines}, each provider with whether its key is
// stored.
awaitable<ojson> provider_list();

// load_history / save_history: the stored history, and the history stored as sanitised.
awaitable<ojson> load_history();
awaitable<ojson> save_history(ojson history);

}  // namespace qv::agent
