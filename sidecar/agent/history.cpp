/*
 * Seals the whole history map as one blob and reduces any JSON value to the form that may be kept.
 * sanitize picks the threads and passes each element to message, which hands a seal to
 * sanitize_seal. Both save and load go through it, so a map read back meets the current limits
 * whatever the blob held. An empty map has no file: save then calls clear instead of writing.
 */
#include "agent/history.hpp"

#include <algorithm>

#include "app/session.hpp"
#include "app/appenv.hpp"
#include "core/crypto/rncryptor.hpp"
#include "core/files.hpp"
#include "core/json_io.hpp"
#include "core/logging.hpp"
#include "core/pyrules.hpp"

namespace qv::agent_history {

namespace {

std::filesystem::path target(const std::filesystem::path& dir) { return (dir.empty() ? app_dir() : dir) / HISTORY_FILENAME; }

ojson sanitize_seal(const ojson& s) {
  // A value that to_int cannot convert counts as 0, and the clamp then holds the result between 0
  // and MAX_SEAL_LINES, so -4 gives 0.
  int64_t lines = std::clamp<int64_t>(to_int(s.value("lines", ojson())).value_or(0), 0, MAX_SEAL_LINES);
  ojson kinds = ojson::array();
  if (s.contains("redactedKinds") && s["redactedKinds"].is_array())
    for (const auto& k : s["redactedKinds"]) {
      if (kinds.size() == MAX_SEAL_KINDS) break;
      kinds.push_back(cp_cut(str_of(k), MAX_SEAL_KIND_LEN));
    }
  return {{"attached", truthy(s.value("attached", ojson()))}, {"lines", lines}, {"redactedKinds", kinds}};
}

// message: the kept form of one element, or null when it is dropped.
ojson message(const ojson& m) {
  if (!m.is_object()) return nullptr;
  const ojson& role = m.value("role", ojson());
  const ojson& text = m.value("text", ojson());
  if (!(role == "user" || role == "assistant") || !text.is_string()) return nullptr;
  ojson out = {{"role", role}, {"text", cp_cut(text.get<std::string>(), MAX_TEXT)}};
  if (truthy(m.value("note", ojson()))) out["note"] = true;
  if (m.contains("seal") && m["seal"].is_object()) out["seal"] = sanitize_seal(m["seal"]);
  return out;
}

}  // namespace

ojson sanitize(const ojson& v) {
  ojson out = ojson::object();
  if (!v.is_object()) return out;
  size_t seen = 0;
  // seen advances in the loop header, so an entry skipped by continue still uses up one of the
  // MAX_THREADS places.
  for (auto it = v.begin(); it != v.end() && seen < MAX_THREADS; ++it, ++seen) {
    if (it.key().empty() || !it->is_array()) continue;
    const ojson& list = *it;
    // Skips the oldest messages: a list of 250 starts at index 50, while one of 200 or fewer
    // starts at 0.
    size_t from = list.size() > MAX_MSGS_PER_THREAD ? list.size() - MAX_MSGS_PER_THREAD : 0;
    ojson msgs = ojson::array();
    for (size_t i = from; i < list.size(); ++i)
      if (ojson m = message(list[i]); !m.is_null()) msgs.push_back(std::move(m));
    if (!msgs.empty()) out[cp_cut(it.key(), MAX_KEY)] = std::move(msgs);
  }
  return out;
}

ojson load(const std::filesystem::path& dir) {
  auto raw = read_file(target(dir));
  std::string text = raw ? strip(decode_utf8_lossy(*raw)) : "";
  if (text.empty()) return ojson::object();
  auto c = session::cipher();
  std::optional<ojson> parsed;
  try {
    parsed = parse_json(c->decrypt(text));
  } catch (const std::exception&) {
  }
  if (!parsed) {
    log::get("quorvane.agent_history")->warn("agent_history indecifrável (conta/senha mudou?)");
    return ojson::object();
  }
  return sanitize(*parsed);
}

ojson save(const ojson& history, const std::filesystem::path& dir) {
  // Taken before anything else so that a signed-out call throws even for an empty map and cannot
  // reach clear.
  auto c = session::cipher();
  ojson clean = sanitize(history);
  if (clean.empty()) {
    clear(dir);
    return clean;
  }
  write_small_file(target(dir), c->encrypt(dump_line(clean, true)));
  return clean;
}

void clear(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::remove(target(dir), ec);
}

}  // namespace qv::agent_history
