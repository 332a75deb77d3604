/*
 * Keeps the sync entries that could not be accepted, so they can be examined later: one warning in
 * the log and one JSON line per entry, appended to a file in a folder beside the store. record()
 * drives it, using line_for() for the file and the id helpers for the log. Quarantine must not
 * stop a sync, so standard exceptions from the file work become a warning and the count of entries
 * is returned all the same.
 */
#include "cloud/quarantine.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

#include "core/files.hpp"
#include "core/json_io.hpp"
#include "core/logging.hpp"

namespace qv::quarantine {

namespace {

log::Logger logger() { return log::get("quorvane.sync"); }

// sorted: the value with the members of every object in key order (code-point order of UTF-8).
ojson sorted(const ojson& v) {
  // Arrays keep their order, since it carries meaning, but the objects inside them are sorted too:
  // {"b":1,"a":[{"d":2,"c":3}]} becomes {"a":[{"c":3,"d":2}],"b":1}.
  if (v.is_array()) {
    ojson out = ojson::array();
    for (const auto& e : v) out.push_back(sorted(e));
    return out;
  }
  if (!v.is_object()) return v;
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  ojson out = ojson::object();
  for (const auto& k : keys) out[k] = sorted(v.at(k));
  return out;
}

// Gives null for an entry that is not an object, has no id, or has an id that is neither an
// integer nor a text, such as 1.5 or true.
ojson remote_id_of(const ojson& entry) {
  if (!entry.is_object()) return nullptr;
  auto it = entry.find("id");
  if (it == entry.end() || !(it->is_number_integer() || it->is_string())) return nullptr;
  return *it;
}

// repr_ids: the ids as a list the way the log has always shown them ([12, 'x', None]).
std::string repr_ids(const std::vector<BadEntry>& entries) {
  std::string out = "[";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ", ";
    ojson id = remote_id_of(entries[i].second);
    if (id.is_null()) out += "None";
    else if (id.is_string()) out += "'" + id.get<std::string>() + "'";
    else out += id.dump();
  }
  return out + "]";
}

// kind_of: the failure's kind name, never its text (which may carry a path).
std::string kind_of(const std::system_error& e) {
  switch (e.code().value()) {
    case EACCES:
    case EPERM: return "PermissionError";
    case ENOENT: return "FileNotFoundError";
    case EEXIST: return "FileExistsError";
    case ENOTDIR: return "NotADirectoryError";
    case EISDIR: return "IsADirectoryError";
    default: return "OSError";
  }
}

}  // namespace

// Sorting reaches into the blob as well, so two entries that differ only in member order give the
// same line.
std::string line_for(const std::string& set_name, const ojson& entry) {
  ojson line = ojson::object();
  line["blob"] = entry;
  line["remote_id"] = remote_id_of(entry);
  line["set"] = set_name;
  return dump_line(sorted(line), true);
}

std::size_t record(const std::filesystem::path& store_path, const std::vector<BadEntry>& entries) {
  const std::size_t count = entries.size();
  if (count == 0) return 0;
  if (store_path.empty()) {
    logger()->warn("quarentena ignorada: store_path invalido (None)");
    return count;
  }
  std::set<std::string> sets;
  // The set drops repeats and orders the names: entries from b, a and b are logged as "a,b".
  for (const auto& [set_name, entry] : entries) sets.insert(set_name);
  std::string joined;
  for (const auto& s : sets) joined += (joined.empty() ? "" : ",") + s;
  // Logged before the disk is touched, so the ids are on record even when the file is full or
  // cannot be written.
  logger()->warn(
      "pull: {} blob(s) com HMAC inválido IGNORADO(s) (sets={}, remote_ids={}) — item local preservado; NENHUMA "
      "deleção propagada (F1-01)",
      count, joined, repr_ids(entries));
  try {
    // A bare file name has an empty parent path, so the store path is made absolute first.
    std::filesystem::path folder = std::filesystem::absolute(store_path).parent_path() / QUARANTINE_DIRNAME;
    ensure_dir(folder, std::filesystem::perms::owner_all);
    std::filesystem::path file = folder / QUARANTINE_FILENAME;
    struct stat st;
    // The size is checked before the append, so the last batch accepted may carry the file past
    // the limit. When stat fails, as it does for a file not yet there, the append goes ahead.
    if (::stat(file.c_str(), &st) == 0 && std::size_t(st.st_size) >= MAX_QUARANTINE_BYTES) {
      logger()->warn("quarentena cheia ({}) — só contando, sem anexar", QUARANTINE_FILENAME);
      return count;
    }
    std::string lines;
    for (const auto& [set_name, entry] : entries) lines += line_for(set_name, entry) + "\n";
    append_file(file, lines);
    ::chmod(file.c_str(), 0600);
  } catch (const std::system_error& e) {
    logger()->warn("falha ao gravar quarentena ({}) — seguindo sem forense", kind_of(e));
  } catch (const std::exception&) {
    logger()->warn("falha ao gravar quarentena (OSError) — seguindo sem forense");
  }
  return count;
}

}  // namespace qv::quarantine
