// The user interface's two local documents in the app folder, never synchronised:
//   gui_prefs.json    the preferences (appearance, behavior, connection, agent), always complete;
//   gui_session.json  the saved tab layout (TabSession: tabs of split panes, the active tab).
// Both may have been edited or damaged: every read and every write sanitises field by field, and a
// missing, wrong-kind or out-of-range value falls back to its own default without failing the rest.
// Files are two-space JSON with non-ASCII kept, written through a 0600 temporary file and a rename.
//
// Every function takes an optional folder; empty means the app folder.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv::gui_prefs {

using ojson = nlohmann::ordered_json;

inline constexpr const char* PREFS_FILE = "gui_prefs.json";
inline constexpr const char* SESSION_FILE = "gui_session.json";

// The most terminal lines the AI assistant may read (agent.read_lines is clamped to 0..this).
inline constexpr int64_t READ_LINES_CAP = 200;
// Tab layout limits: tabs kept, and the deepest node (the root is depth 0).
inline constexpr size_t SESSION_MAX_TABS = 16;
inline constexpr int SESSION_MAX_DEPTH = 6;
// Title and prompt limits, in characters.
inline constexpr size_t TITLE_MAX = 64;
inline constexpr size_t SYSTEM_PROMPT_EXTRA_MAX = 2000;
inline constexpr size_t WG_EXCLUDE_MAX = 5000;

// DEFAULTS: the complete default preferences.
const ojson& defaults();
// SYNCABLE / LOCAL_ONLY: per category, the member names (sorted) meant to follow the account and to
// stay with the machine.
const ojson& syncable();
const ojson& local_only();
// default_providers: the two factory AI providers (VELQA, then Anthropic).
ojson default_providers();

// clamp_int: the whole-number rule. Numbers are cut toward zero (true/false count as 1/0), text must
// hold a decimal whole number (white space around allowed); anything else, infinities and NaN
// included, gives def. The result is clamped to lo..hi (huge values clamp, they do not fall back).
int64_t clamp_int(const ojson& v, int64_t def, int64_t lo, int64_t hi);

// is_env_slot: the AI key slot name rule, "^[A-Z0-9_]{1,64}$" on the whole value.
bool is_env_slot(std::string_view s);

// sanitize: the complete preferences made from any JSON value.
ojson sanitize(const ojson& doc);
// sanitize_provider: one ProviderConfig entry, or none when it must be dropped.
std::optional<ojson> sanitize_provider(const ojson& v);
// merge_patch: current preferences with a patch applied one level deep per category (a list in the
// patch replaces the whole list); the result is sanitised. A patch that is not an object is empty.
ojson merge_patch(const ojson& current, const ojson& patch);
// sanitize_session: the TabSession made from any JSON value.
ojson sanitize_session(const ojson& doc);

// load: the sanitised preferences; a missing file gives the defaults, an unreadable one the
// defaults and a warning. Never writes.
ojson load(const std::filesystem::path& dir = {});
// save: merges patch into the stored preferences, sanitises, writes, returns what was written.
// A write failure throws std::system_error and leaves the previous file intact.
ojson save(const ojson& patch, const std::filesystem::path& dir = {});
// reset: writes the defaults and returns them.
ojson reset(const std::filesystem::path& dir = {});
// load_session: the sanitised tab layout; missing or unreadable gives no tabs and a null active.
ojson load_session(const std::filesystem::path& dir = {});
// save_session: sanitises payload, writes it, returns what was written.
ojson save_session(const ojson& payload, const std::filesystem::path& dir = {});

}  // namespace qv::gui_prefs
