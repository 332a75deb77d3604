// The assistant's open chats and their proposal state machine: a chat starts with one message, runs
// turns with its provider, and holds at most one proposed command, which leaves the chat once, by
// approval (its run's result goes back to the model) or by denial. The table belongs to one account
// and holds at most MAX_CHATS chats.
//
// Owner thread: the event loop. Nothing here blocks or awaits; provider turns and command runs are
// the caller's to run on the worker pool, between the calls below. Failures are AgentError; nothing
// here logs, and no key, reply, command or terminal text reaches an error.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/providers.hpp"
#include "term/exec_runner.hpp"

namespace qv::agent {

using ojson = nlohmann::ordered_json;

constexpr size_t MAX_CHATS = 50;     // open chats kept in memory
constexpr size_t MAX_HISTORY = 20;   // trailing history entries taken from the page
constexpr size_t LABEL_MAX = 64;     // characters of a pane label in the envelope
constexpr size_t MAX_MODELS = 500;   // names answered by a model listing
constexpr size_t MAX_REASON = 200;   // characters of a denial's reason

// PendingProposal: the one command a chat proposed and awaits a decision on.
struct PendingProposal {
  std::string tool_use_id, command, why;
};

// Chat: one conversation, begun by one message.
struct Chat {
  std::string chat_id;
  ProviderPtr provider;  // fixed for the chat's life
  std::string system;
  ojson messages = ojson::array();
  std::string name, model;  // the provider entry's name and model, reported back
  std::optional<PendingProposal> pending;
  bool done = false;
};
using ChatPtr = std::shared_ptr<Chat>;

// Turn: what a provider turn did to its chat: the reply for the page and, for a proposal, the
// `proposed` audit event's fields (null otherwise).
struct Turn {
  ojson reply;
  ojson proposed_event;
};

// ChatTable: the open chats in insertion order, of one account.
class ChatTable {
 public:
  // own: the table for this account; chats of another one are dropped first.
  void own(const std::string& account);
  // add: a new chat made from the provider and its entry, the system text and the transcript,
  // stored before any turn runs (a full table first loses its oldest done chat, else its oldest).
  ChatPtr add(ProviderPtr provider, const ojson& entry, std::string system, ojson messages);
  // resolve_pending: the chat and its proposal. ChatNotFound when no chat of that id holds a
  // proposal; StaleProposal when tool_use_id names another one. The caller clears the chat's
  // `pending` before it awaits anything, so one proposal is decided once.
  std::pair<ChatPtr, PendingProposal> resolve_pending(const ojson& chat_id, const ojson& tool_use_id) const;
  // cancel: the chat of that id, if any, marked done and removed.
  void cancel(const ojson& chat_id);
  // clear: every chat forgotten.
  void clear() { order_.clear(); }

 private:
  ChatPtr find(const ojson& id) const;
  std::vector<ChatPtr> order_;
  std::string owner_;
};

// transcript: the page's history window (its last MAX_HISTORY entries, then those of role "user"
// or "assistant" with a non-blank text, trimmed) and the new user content.
ojson transcript(const ojson& history, std::string content);

// excerpt: the attached terminal text, redacted (AgentError RedactBlocked on a clear secret), in
// its envelope with the pane label (label, else "terminal"; quote, line feed, < and > removed; at
// most LABEL_MAX characters) and the line count; the text can neither close nor open the envelope.
std::string excerpt(std::string_view text, const std::optional<std::string>& label, int64_t lines);

// apply_turn: a provider turn's outcome on its chat: a text turn or an empty proposal ends the chat;
// a command becomes the pending proposal, inspected.
Turn apply_turn(Chat& chat, const TurnResult& t);

// record_run: an approved command's run as the tool result; the reply's `executed` member.
ojson record_run(Chat& chat, const PendingProposal& pending, const ojson& host_id, const term::exec::OneResult& run);
// executed_event: the `executed` audit event's fields.
ojson executed_event(const Chat& chat, const PendingProposal& pending, const ojson& executed,
                     const term::exec::OneResult& run);
// record_denial: the refusal, with the reason cut to MAX_REASON characters, as the tool result;
// the `denied` audit event's fields.
ojson record_denial(Chat& chat, const PendingProposal& pending, const std::string& reason);

// provider_entry: the first configured provider named exactly name; ProviderNotFound otherwise.
ojson provider_entry(const ojson& agent_prefs, const std::string& name);
// model_names: the names trimmed, without blanks and repeats (first seen wins), at most MAX_MODELS.
ojson model_names(const std::vector<std::string>& names);

}  // namespace qv::agent
