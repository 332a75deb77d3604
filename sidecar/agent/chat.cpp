/*
 * Keeps the open chats in a table and moves each one between waiting for its provider and waiting
 * for a decision. A chat is added with its transcript, then apply_turn either ends it or stores a
 * proposal. resolve_pending hands that proposal out, and record_run or record_denial appends its
 * result to the messages, ready for the next provider turn. The audit events built on the way
 * carry a digest of the command, and the caller writes them.
 */
#include "agent/chat.hpp"

#include <algorithm>
#include <set>

#include <boost/regex/icu.hpp>

#include "agent/agent_error.hpp"
#include "agent/audit.hpp"
#include "agent/danger.hpp"
#include "agent/redact.hpp"
#include "core/pyrules.hpp"
#include "core/random.hpp"

namespace qv::agent {

namespace {

constexpr size_t CHAT_ID_BYTES = 12;  // 16 URL-safe Base64 characters
constexpr const char* EMPTY_PROPOSAL_TEXT = "(proposta de comando vazia)";
// The marks are ‹ and ›, not < and >, so the replacement cannot itself be read as an envelope tag.
constexpr const char* FENCE_REPLACEMENT = "‹terminal_output›";

ojson text_message(const char* role, std::string content) { return {{"role", role}, {"content", std::move(content)}}; }

// tool_use_id ties this result to the assistant's tool request that apply_turn stored earlier in
// the messages.
ojson tool_result(const std::string& tool_use_id, std::string text, bool is_error) {
  return {{"role", "user"},
          {"content", ojson::array({{{"type", "tool_result"}, {"tool_use_id", tool_use_id}, {"content", std::move(text)},
                                     {"is_error", is_error}}})}};
}

ojson reply_head(const Chat& chat, const std::string& text) {
  return {{"provider", chat.name}, {"model", chat.model}, {"role", "assistant"}, {"text", text}};
}

// A missing key or a non-object gives a shared static null, so callers can test the type of the
// result directly. The reference otherwise points into obj and must not outlive it.
const ojson& member(const ojson& obj, const char* key) {
  static const ojson none;
  if (!obj.is_object()) return none;
  auto it = obj.find(key);
  return it == obj.end() ? none : *it;
}

// Each stream is cut on its own and left out when empty: code 0 with output "ok" gives "exit_code:
// 0", "stdout:" and "ok" on three lines.
std::string format_result(int code, const std::string& out, const std::string& err) {
  std::string text = "exit_code: " + std::to_string(code);
  if (!out.empty()) text += "\nstdout:\n" + cp_cut(out, term::exec::MAX_OUTPUT);
  if (!err.empty()) text += "\nstderr:\n" + cp_cut(err, term::exec::MAX_OUTPUT);
  return text;
}

}  // namespace

// Calling this again for the same account keeps its chats.
void ChatTable::own(const std::string& account) {
  if (owner_ == account) return;
  order_.clear();
  owner_ = account;
}

ChatPtr ChatTable::find(const ojson& id) const {
  // The type is checked first because get would throw on a number such as 5; a non-string id is
  // simply not found.
  if (!id.is_string()) return nullptr;
  for (auto& c : order_)
    if (c->chat_id == id.get<std::string>()) return c;
  return nullptr;
}

ChatPtr ChatTable::add(ProviderPtr provider, const ojson& entry, std::string system, ojson messages) {
  auto chat = std::make_shared<Chat>();
  chat->chat_id = urlsafe_token(CHAT_ID_BYTES);
  chat->provider = std::move(provider);
  chat->system = std::move(system);
  chat->messages = std::move(messages);
  chat->name = entry.value("name", "");
  chat->model = entry.value("model", "");
  // Room is made before the push, so the table never exceeds MAX_CHATS. An erased chat stays alive
  // while a caller still holds its pointer, but its id no longer resolves.
  while (order_.size() >= MAX_CHATS) {
    auto it = std::find_if(order_.begin(), order_.end(), [](const ChatPtr& c) { return c->done; });
    order_.erase(it != order_.end() ? it : order_.begin());
  }
  order_.push_back(chat);
  return chat;
}

std::pair<ChatPtr, PendingProposal> ChatTable::resolve_pending(const ojson& chat_id, const ojson& tool_use_id) const {
  ChatPtr chat = find(chat_id);
  if (!chat || !chat->pending) throw AgentError(AgentError::Kind::ChatNotFound, "chat_not_found");
  // A non-string id counts as stale here instead of raising a JSON type error.
  if (!tool_use_id.is_string() || tool_use_id.get<std::string>() != chat->pending->tool_use_id)
    throw AgentError(AgentError::Kind::StaleProposal, "stale_proposal");
  // The proposal is returned as a copy, so it stays usable after the caller resets the chat's own.
  return {chat, *chat->pending};
}

void ChatTable::cancel(const ojson& chat_id) {
  if (ChatPtr chat = find(chat_id)) {
    chat->done = true;
    std::erase(order_, chat);
  }
}

ojson transcript(const ojson& history, std::string content) {
  ojson messages = ojson::array();
  if (history.is_array()) {
    // The window is cut before filtering, so skipped entries are not replaced by older ones: with
    // 25 entries, from is 5, and a blank one among the last 20 leaves 19. The size test also keeps
    // the unsigned subtraction from wrapping.
    size_t from = history.size() > MAX_HISTORY ? history.size() - MAX_HISTORY : 0;
    for (size_t i = from; i < history.size(); ++i) {
      const ojson& role = member(history[i], "role");
      const ojson& text = member(history[i], "text");
      if (!(role == "user" || role == "assistant") || !text.is_string()) continue;
      std::string t = strip(text.get<std::string>());
      if (!t.empty()) messages.push_back(text_message(role == "user" ? "user" : "assistant", t));
    }
  }
  messages.push_back(text_message("user", std::move(content)));
  return messages;
}

std::string excerpt(std::string_view text, const std::optional<std::string>& label_given, int64_t lines) {
  // Matches opening and closing tags in either case, with blanks before the name and anything up
  // to the next >, so "</ Terminal_Output x>" is caught too.
  static const boost::u32regex fence = boost::make_u32regex("</?\\s*terminal_output[^>]*>", boost::u32regex::perl | boost::u32regex::icase);
  std::string masked = redact(text).text;
  // Tags are replaced after redaction and before the real envelope is added, which would otherwise
  // be replaced as well.
  masked = boost::u32regex_replace(masked, fence, FENCE_REPLACEMENT, boost::regex_constants::format_literal);
  std::string label = label_given.value_or("terminal");
  std::erase_if(label, [](char ch) { return ch == '"' || ch == '\n' || ch == '<' || ch == '>'; });
  label = cp_cut(label, LABEL_MAX);
  return "<terminal_output pane=\"" + label + "\" lines=\"" + std::to_string(lines) + "\">\n" + masked +
         "\n</terminal_output>";
}

Turn apply_turn(Chat& chat, const TurnResult& t) {
  Turn out;
  // Any kind but "tool" is final. The reply text is not added to the messages, since no further
  // turn follows.
  if (t.kind != "tool") {
    chat.done = true;
    out.reply = reply_head(chat, t.text);
    out.reply["usage"] = t.usage.is_object() ? t.usage : ojson::object();
    out.reply["done"] = true;
    return out;
  }
  // A missing or non-string member reads as empty, so an input whose command is 5 ends up in the
  // empty proposal branch below.
  auto input_text = [&](const char* key) {
    const ojson& v = member(t.input, key);
    return v.is_string() ? strip(v.get<std::string>()) : std::string();
  };
  std::string command = input_text("command"), why = input_text("why");
  if (command.empty()) {
    chat.done = true;
    out.reply = reply_head(chat, t.text.empty() ? EMPTY_PROPOSAL_TEXT : t.text);
    out.reply["done"] = true;
    return out;
  }
  // The assistant's blocks must be stored before the decision, because the tool result added later
  // answers the request they hold.
  chat.messages.push_back({{"role", "assistant"}, {"content", t.assistant_content}});
  // The trimmed command is the one shown, inspected, hashed and later run, so all four agree.
  chat.pending = PendingProposal{t.tool_use_id, command, why};
  ojson danger = inspect(command);
  out.reply = reply_head(chat, t.text);
  out.reply["done"] = false;
  out.reply["proposal"] = {{"chat_id", chat.chat_id}, {"tool_use_id", t.tool_use_id}, {"command", command}, {"why", why}, {"danger", danger}};
  // Set only on this path; a null event tells the caller there is nothing to audit. An empty match
  // list becomes null, which audit::write leaves out.
  out.proposed_event = {{"chat", chat.chat_id},
                        {"provider", chat.name},
                        {"model", chat.model},
                        {"command_sha", audit::cmd_sha(command)},
                        {"danger", danger["matched"].empty() ? ojson() : danger["matched"]}};
  return out;
}

// Leaves chat.pending alone, as approve resets it before the command runs.
ojson record_run(Chat& chat, const PendingProposal& pending, const ojson& host_id, const term::exec::OneResult& run) {
  ojson exit_code = run.exit_code ? ojson(*run.exit_code) : ojson();
  ojson error = run.reason ? ojson(*run.reason) : ojson();
  if (run.reason)
    chat.messages.push_back(tool_result(pending.tool_use_id, "erro de execução: " + *run.reason, true));
  else
    chat.messages.push_back(tool_result(pending.tool_use_id, format_result(run.exit_code.value_or(-1), run.out, run.err),
                                        run.exit_code.value_or(-1) != 0));
  return {{"host_id", host_id}, {"exit_code", exit_code}, {"error", error}};
}

// Needs the object record_run returned, from which it takes the host, exit code and error.
ojson executed_event(const Chat& chat, const PendingProposal& pending, const ojson& executed,
                     const term::exec::OneResult& run) {
  return {{"chat", chat.chat_id},
          {"host_id", executed["host_id"]},
          {"command_sha", audit::cmd_sha(pending.command)},
          {"exit_code", executed["exit_code"]},
          {"error", executed["error"]},
          {"stdout_bytes", cp_len(run.out)},
          {"stderr_bytes", cp_len(run.err)}};
}

// pending must be a copy, not a reference to chat.pending, because it is read again after the
// reset.
ojson record_denial(Chat& chat, const PendingProposal& pending, const std::string& raw_reason) {
  // Trimming comes before the cut, so leading blanks do not use up the limit.
  std::string reason = cp_cut(strip(raw_reason), MAX_REASON);
  std::string text = "O usuário NEGOU este comando.";
  if (!reason.empty()) text += " Motivo: " + reason;
  chat.messages.push_back(tool_result(pending.tool_use_id, std::move(text), true));
  chat.pending.reset();
  return {{"chat", chat.chat_id},
          {"command_sha", audit::cmd_sha(pending.command)},
          {"reason", reason.empty() ? ojson() : ojson(reason)}};
}

// Returns a copy, so the entry outlives the preferences it came from. agent_prefs must hold
// "providers".
ojson provider_entry(const ojson& agent_prefs, const std::string& name) {
  for (const auto& p : agent_prefs["providers"])
    if (p.value("name", "") == name) return p;
  throw AgentError(AgentError::Kind::ProviderNotFound, "provider_not_found");
}

ojson model_names(const std::vector<std::string>& names) {
  ojson models = ojson::array();
  std::set<std::string> seen;
  for (const auto& n : names) {
    std::string t = strip(n);
    // Names are compared after trimming, and only kept ones count towards the limit: " a ", "a",
    // "" and "b" give "a" and "b".
    if (t.empty() || !seen.insert(t).second) continue;
    models.push_back(t);
    if (models.size() == MAX_MODELS) break;
  }
  return models;
}

}  // namespace qv::agent
