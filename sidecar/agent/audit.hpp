// The assistant's audit log: agent_audit.log in the app folder, one JSON object per line (non-ASCII
// kept, ", " and ": " separators), appended and never shortened. It records metadata about keys and
// about proposed, executed and denied commands: never a command's text or output, never a key.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv::agent::audit {

inline constexpr const char* AUDIT_FILENAME = "agent_audit.log";

// cmd_sha: the first 16 lower-case hex digits of the SHA-256 of the command's UTF-8 bytes.
std::string cmd_sha(std::string_view command);

// write: appends {"ts", "event", fields...} with null fields left out; never fails its caller and
// logs nothing. An empty dir means the app folder.
void write(const std::string& event, const nlohmann::ordered_json& fields, const std::filesystem::path& dir = {});

}  // namespace qv::agent::audit
