/*
 * Keeps one WireGuard configuration sealed on disk and decides whether a host should use it. Reads
 * go through inspect, which sorts the path into absent, text or unreadable; only text reaches
 * open_sealed and so needs the session cipher. default_for_host consults the preferences first and
 * the file last, so a damaged default stops only the hosts it applies to.
 */
#include "term/wg_store.hpp"

#include "app/appenv.hpp"
#include "core/crypto/rncryptor.hpp"
#include "core/files.hpp"
#include "core/logging.hpp"
#include "core/pyrules.hpp"
#include "app/gui_prefs.hpp"
#include "app/session.hpp"

namespace qv::wg_store {

namespace {

std::filesystem::path target(const std::filesystem::path& dir) {
  return (dir.empty() ? app_dir() : dir) / WG_FILENAME;
}

// Stored: what is at the file's path: nothing (or blank text), text, or something that cannot be
// read (a folder, a dangling link, a file without read permission).
struct Stored {
  enum Kind { Absent, Text, Unreadable } kind = Absent;
  std::string text;  // trimmed, for Text
};

// inspect: reads the file once.
Stored inspect(const std::filesystem::path& p) {
  std::error_code ec;
  // The link itself is examined here, so a dangling link counts as present and ends as Unreadable;
  // the status call below follows links to their target.
  auto st = std::filesystem::symlink_status(p, ec);
  if (ec || !std::filesystem::exists(st)) return {};
  if (std::filesystem::is_regular_file(std::filesystem::status(p, ec))) {
    if (auto data = read_file(p)) {
      std::string text = strip(decode_utf8_lossy(*data));
      if (text.empty()) return {};
      return {Stored::Text, std::move(text)};
    }
  }
  return {Stored::Unreadable, ""};
}

// open_sealed: the configuration sealed in text, or none when it cannot be opened (warning logged).
std::optional<std::string> open_sealed(const std::string& text) {
  // Fetched outside the try, so that a missing session propagates instead of passing for an
  // undecipherable file.
  auto c = session::cipher();
  try {
    return c->decrypt(text);
  } catch (const std::exception&) {
    log::get("quorvane.wg_store")->warn("wg_default indecifrável (conta/senha mudou?)");
    return std::nullopt;
  }
}

}  // namespace

void set_default(std::string_view config, const std::filesystem::path& dir) {
  // Sealing comes first: if it throws, the stored file has not been touched.
  std::string blob = session::cipher()->encrypt(config);
  write_small_file(target(dir), blob);
}

std::optional<std::string> get_default(const std::filesystem::path& dir) {
  Stored s = inspect(target(dir));
  if (s.kind != Stored::Text) return std::nullopt;
  return open_sealed(s.text);
}

bool has_default(const std::filesystem::path& dir) { return inspect(target(dir)).kind == Stored::Text; }

bool exists(const std::filesystem::path& dir) { return inspect(target(dir)).kind != Stored::Absent; }

bool clear_default(const std::filesystem::path& dir) {
  auto p = target(dir);
  std::error_code ec;
  std::filesystem::remove(p, ec);
  // The answer comes from looking again, not from remove's result, so an already missing file
  // gives true and a non-empty folder false.
  return !std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

std::optional<std::string> default_for_host(std::optional<int64_t> host_id, const std::filesystem::path& dir) {
  ojson connection;
  try {
    connection = gui_prefs::load(dir)["connection"];
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!connection.is_object() || connection.value("wg_default_enabled", false) != true) return std::nullopt;
  if (host_id)
    for (const auto& id : connection.value("wg_default_exclude", ojson::array()))
      if (to_int(id) == host_id) return std::nullopt;
  Stored s = inspect(target(dir));
  if (s.kind == Stored::Absent) return std::nullopt;
  auto text = s.kind == Stored::Text ? open_sealed(s.text) : std::nullopt;
  // Unreadable content and a failed decryption both arrive here without text.
  if (!text) throw DefaultUnusable();
  return text;
}

}  // namespace qv::wg_store
