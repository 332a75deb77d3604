/*
 * Keeps one default text on disk, encrypted with the session's cipher, and hands it back for a
 * host. Storing encrypts, fills a temporary file and renames it into place; loading trims the
 * file's text and decrypts it. Whether something is stored is judged from the file alone, so that
 * question works while signed out, whereas storing and decrypting need a signed-in session. The
 * per-host lookup puts the user's preferences in front of the read and tells "switched off" apart
 * from "there but unusable".
 */
#include "wg_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "appenv.hpp"
#include "cloud/rncryptor.hpp"
#include "core/files.hpp"
#include "core/logging.hpp"
#include "core/pyrules.hpp"
#include "errors.hpp"
#include "gui_prefs.hpp"
#include "session.hpp"

namespace qv::wg_store {

namespace {

constexpr int ERR_NOT_AUTH = -32050;

std::filesystem::path target(const std::filesystem::path& dir) {
  return (dir.empty() ? app_dir() : dir) / WG_FILENAME;
}

// cipher: the session cipher, or -32050.
std::shared_ptr<const RNCryptor> cipher() {
  auto s = session::current();
  if (!s->logged_in || !s->cryptor) throw RpcError(ERR_NOT_AUTH, "not_authenticated");
  return s->cryptor;
}

// stored_text: the file's content trimmed; missing or unreadable reads as empty.
std::string stored_text(const std::filesystem::path& p) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(p, ec)) return "";
  auto data = read_file(p);
  return data ? strip(decode_utf8_lossy(*data)) : "";
}

}  // namespace

void set_default(std::string_view config, const std::filesystem::path& dir) {
  // Fetched before any file is opened, so a signed-out call throws and leaves the stored default
  // as it was.
  auto c = cipher();
  std::string blob = c->encrypt(config);
  auto p = target(dir);
  auto tmp = p;
  tmp += ".tmp";
  // The temporary file lies beside the target, so the rename replaces it in one step and a failed
  // write leaves the old default intact. The mode given here applies to a newly created file;
  // fchmod covers a leftover one.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category());
  ::fchmod(fd, 0600);
  std::string_view rest = blob;
  int err = 0;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // A late write error can surface at close, so the rename waits for it. The first error wins.
  if (::close(fd) != 0 && !err) err = errno;
  if (!err && ::rename(tmp.c_str(), p.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(tmp.c_str());
    throw std::system_error(err, std::generic_category());
  }
  ::chmod(p.c_str(), 0600);
}

std::optional<std::string> get_default(const std::filesystem::path& dir) {
  std::string blob = stored_text(target(dir));
  if (blob.empty()) return std::nullopt;
  // Outside the try block, so "not authenticated" reaches the caller instead of turning into an
  // empty result.
  auto c = cipher();
  try {
    return c->decrypt(blob);
  } catch (const std::exception&) {
    log::get("quorvane.wg_store")->warn("wg_default indecifrável (conta/senha mudou?)");
    return std::nullopt;
  }
}

bool has_default(const std::filesystem::path& dir) { return !stored_text(target(dir)).empty(); }

bool exists(const std::filesystem::path& dir) {
  auto p = target(dir);
  std::error_code ec;
  auto st = std::filesystem::symlink_status(p, ec);
  if (ec || !std::filesystem::exists(st)) return false;
  // A readable regular file that is blank counts as absent.
  if (std::filesystem::is_regular_file(std::filesystem::status(p, ec)) && read_file(p)) return has_default(dir);
  // A directory, a dangling link or an unreadable file counts as present, though get_default reads
  // it as empty; default_for_host then throws.
  return true;
}

bool clear_default(const std::filesystem::path& dir) {
  auto p = target(dir);
  std::error_code ec;
  std::filesystem::remove(p, ec);
  // Reports absence, not removal: clearing when nothing is stored gives true.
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
  if (!wg_store::exists(dir)) return std::nullopt;
  auto text = get_default(dir);
  // The default is enabled and present, so an empty result would read as "no default wanted"; the
  // throw keeps the two apart.
  if (!text) throw DefaultUnusable();
  return text;
}

}  // namespace qv::wg_store
