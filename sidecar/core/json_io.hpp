// The three JSON text layouts the backend writes, and lenient parsing. Every writer of JSON text
// goes through one of these so that the same document always comes out byte-identical.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv {

using ojson = nlohmann::ordered_json;

// dump_line: one line, ", " and ": " separators, non-ASCII as \uXXXX escapes (control-channel
// replies, account.json, the AI key store), or written as it is with keep_unicode (quarantine lines,
// the AI chat history and audit log).
std::string dump_line(const ojson& v, bool keep_unicode = false);

// dump_compact: no white space at all; non-ASCII as \uXXXX unless keep_unicode (the store file).
// dump_compact_into writes the same text into `out` (replacing what it held, keeping its capacity).
std::string dump_compact(const ojson& v, bool keep_unicode = false);
void dump_compact_into(std::string& out, const ojson& v);

// dump_pretty: two-space indentation, non-ASCII kept (the preference files).
std::string dump_pretty(const ojson& v);

// append_member: a new last member of an object (the caller knows the key is not there yet); where
// its value now is. The library, growing an object's member list, copies every member's whole value
// (the keys are const, so the members cannot move); this moves the values and copies only the keys,
// so adding a list to a store document or a key to a parsed reply costs no copy of what it holds.
// MIN_MEMBERS: the room a first member makes, as the library's own growth gives it (a record's
// remote instance holds three members).
constexpr size_t MIN_MEMBERS = 4;
ojson& append_member(ojson& object, std::string key, ojson value);
// append_room: room for `room` members in an object, made as append_member makes it.
void append_room(ojson& object, size_t room);

// MAX_JSON_DEPTH: the most arrays and objects one parsed value may hold open at once. The deepest
// document the system itself reads is a saved tab layout (about 20 levels); copying, dumping and
// comparing a value recurse once per level, so this bound keeps every such walk to a few kilobytes
// of stack whatever a peer or a file sends.
constexpr size_t MAX_JSON_DEPTH = 64;

// parse_json: the parsed value, or none when the text is not JSON or nests deeper than
// MAX_JSON_DEPTH (refused while parsing, before any deeper value exists). Every JSON text that
// enters the backend (frames, files, cloud and AI replies, import sources) is read through here.
std::optional<ojson> parse_json(std::string_view text);

}  // namespace qv
