// The AI providers' API keys: agent_keys.json in the app folder, one object mapping a key slot id to
// the key sealed with the session cipher (one line, ", " and ": " separators). The preferences name
// slots only. A key sealed under another account or password does not open and reads as absent.
// Nothing here logs a key.
//
// Every function takes an optional folder; empty means the app folder.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv::agent::keystore {

inline constexpr const char* KEYS_FILENAME = "agent_keys.json";

// set_key: seals value under key_id and rewrites the file (0600, temporary file and rename).
// session::NotSignedIn without a session cipher; a write failure propagates, the old file stays.
void set_key(const std::string& key_id, std::string_view value, const std::filesystem::path& dir = {});
// clear_key: removes the slot and rewrites the file when the slot is there; otherwise writes nothing.
// Needs no cipher.
void clear_key(const std::string& key_id, const std::filesystem::path& dir = {});
// has_key: whether the file holds the slot; nothing is opened.
bool has_key(const std::string& key_id, const std::filesystem::path& dir = {});
// get_key: the key, or none for a missing or empty slot (without touching the cipher) and for a blob
// that does not open (warning with the slot id). session::NotSignedIn without a cipher when the slot holds a blob.
// Opens a sealed blob: never on the event loop (refuse_on_loop).
std::optional<std::string> get_key(const std::string& key_id, const std::filesystem::path& dir = {});

}  // namespace qv::agent::keystore
