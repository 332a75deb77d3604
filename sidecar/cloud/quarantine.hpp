// Quarantine of bulk entries whose encrypted fields do not open with the session cipher. Such an
// entry is an integrity problem (damage, a foreign key, an untrusted server), never a deletion: it is
// counted, logged, and appended still sealed to quarantine/bad_encrypted.jsonl beside the store file
// for later inspection. Nothing reads the file back.
#pragma once
#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::quarantine {

using ojson = nlohmann::ordered_json;

constexpr const char* QUARANTINE_DIRNAME = "quarantine";
constexpr const char* QUARANTINE_FILENAME = "bad_encrypted.jsonl";
// The file stops growing at 1 MiB: a server that keeps serving bad entries must not fill the disk.
// The cap is tested once per call, so one batch is appended whole even when it crosses it.
constexpr std::size_t MAX_QUARANTINE_BYTES = 1024 * 1024;

// BadEntry: the set an entry came in and the entry exactly as received.
using BadEntry = std::pair<std::string, ojson>;

// line_for: one quarantine line without its line feed: {"blob", "remote_id", "set"} with sorted keys
// at every level, ", " and ": " separators and non-ASCII written unescaped. remote_id is the entry's
// `id` when it is an integer or a text, else null.
std::string line_for(const std::string& set_name, const ojson& entry);

// record: counts, logs and appends the entries (in list order) to the quarantine file beside
// store_path (folder 0700, file 0600, appended to). An empty store_path (no store file known) only
// counts. Returns entries.size(); never throws: file-system failures are logged by kind and swallowed.
std::size_t record(const std::filesystem::path& store_path, const std::vector<BadEntry>& entries);

}  // namespace qv::quarantine
