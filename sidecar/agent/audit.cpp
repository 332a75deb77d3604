/*
 * Builds one JSON line for each audit event and appends it to the log, and shortens commands to
 * digests, which chat.cpp puts in its event fields in place of the command text.
 */
#include "agent/audit.hpp"

#include <openssl/sha.h>

#include <chrono>

#include "app/appenv.hpp"
#include "core/files.hpp"
#include "core/json_io.hpp"
#include "core/random.hpp"

namespace qv::agent::audit {

std::string cmd_sha(std::string_view command) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(command.data()), command.size(), md);
  // 32 digest bytes make 64 hex digits; the first 16 stand for 8 bytes.
  return to_hex(std::string_view(reinterpret_cast<const char*>(md), sizeof md)).substr(0, 16);
}

void write(const std::string& event, const nlohmann::ordered_json& fields, const std::filesystem::path& dir) {
  try {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    // These two keys go in first, so the ordered object keeps them at the head of the line.
    nlohmann::ordered_json rec = {{"ts", std::chrono::duration_cast<std::chrono::seconds>(now).count()}, {"event", event}};
    for (auto it = fields.begin(); it != fields.end(); ++it)
      if (!it->is_null()) rec[it.key()] = *it;
    append_file((dir.empty() ? app_dir() : dir) / AUDIT_FILENAME, dump_line(rec, true) + "\n");
  } catch (...) {
  }
}

}  // namespace qv::agent::audit
