// The chat history the page shows: agent_history.enc in the app folder, the whole sanitised history
// map (thread key -> list of ChatMessage, oldest first) as one blob sealed with the session cipher,
// because conversations can quote hosts, commands and terminal text. The file exists only while a
// thread holds a message; a blob of another account or password reads as empty.
//
// ChatMessage: {"role": "user"|"assistant", "text", "note": true (only when true), "seal":
// {"attached", "lines", "redactedKinds"} (optional)}.
//
// Every function takes an optional folder; empty means the app folder.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include <nlohmann/json.hpp>

namespace qv::agent_history {

using ojson = nlohmann::ordered_json;

inline constexpr const char* HISTORY_FILENAME = "agent_history.enc";
inline constexpr size_t MAX_THREADS = 100;          // entries of the map looked at, in its order
inline constexpr size_t MAX_KEY = 80;               // characters of a thread key
inline constexpr size_t MAX_MSGS_PER_THREAD = 200;  // the newest messages of a thread looked at
inline constexpr size_t MAX_TEXT = 20000;           // characters of a message text
inline constexpr int64_t MAX_SEAL_LINES = 10000000;
inline constexpr size_t MAX_SEAL_KINDS = 50;
inline constexpr size_t MAX_SEAL_KIND_LEN = 40;

// sanitize: the history map made from any JSON value (threads without a valid message left out).
ojson sanitize(const ojson& v);
// load: the stored map; empty for a missing, unreadable or empty file (no cipher needed) and, after
// a warning, for one that does not open or parse. session::NotSignedIn without a cipher when the file has content.
ojson load(const std::filesystem::path& dir = {});
// save: session::NotSignedIn without a cipher; sanitises; seals and writes a non-empty map (0600, temporary file and
// rename), removes the file for an empty one. Returns the sanitised map. Write failures propagate.
ojson save(const ojson& history, const std::filesystem::path& dir = {});
// clear: removes the file; errors are ignored.
void clear(const std::filesystem::path& dir = {});

}  // namespace qv::agent_history
