#include "term/sftp_session.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <system_error>
#include <typeinfo>

#include "core/logging.hpp"
#include "core/loop_semaphore.hpp"
#include "core/pyrules.hpp"
#include "term/ssh/connection.hpp"
#include "term/ssh/sftp.hpp"
#include "term/ssh/sftp_copy.hpp"
#include "term/ssh/sftp_paths.hpp"
#include "term/ssh/sftp_transfers.hpp"
#include "term/ssh_open.hpp"

namespace qv::term::sftp {

namespace {

namespace paths = sftp_paths;
namespace fs = std::filesystem;
using K = SftpFailure::Kind;

constexpr const char* DEFAULT_DOWNLOAD_DIR = "~/Downloads";

log::Logger logger() { return log::get("quorvane.sftp"); }

SftpFailure validation(const char* field) { return SftpFailure(K::Validation, "validation_error", field); }
SftpFailure unknown_session() { return SftpFailure(K::UnknownSession, "unknown_session"); }

// The cached SFTP client of a session, as one of the session's parts.
struct SftpPart final : Part {
  explicit SftpPart(std::shared_ptr<SftpClient> c) : client(std::move(c)) {}
  void close() noexcept override {
    try {
      client->close();
    } catch (...) {
    }
  }
  std::shared_ptr<SftpClient> client;
};

// connection_of: the session's SSH connection; null for a local or Telnet terminal.
std::shared_ptr<SshConnection> connection_of(const SessionPtr& s) {
  auto part = std::dynamic_pointer_cast<SshPart>(s->client);
  return part ? part->conn : nullptr;
}

// usable: a registered session, not closed, with an SSH connection.
bool usable(const SessionPtr& s) { return s && !s->closed && connection_of(s); }

// session_of: the usable session of the id (Validation "session_id" when empty, else UnknownSession).
SessionPtr session_of(const std::string& id) {
  if (id.empty()) throw validation("session_id");
  auto s = get(id);
  if (!usable(s)) throw unknown_session();
  return s;
}

// need_remote: a remote path, used untrimmed; empty or blank is refused.
const std::string& need_remote(const std::string& path) {
  if (strip(path).empty()) throw SftpFailure(K::Validation, "validation_error");
  return path;
}

// kind_name: the failure's class as the log names it (never its text, which may quote a server).
std::string kind_name(const std::exception& e) {
  int status = 0;
  char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : typeid(e).name();
  std::free(name);
  return out;
}

// errno_of: the error number a failure carries (the SFTP status mapped to one, a system or file
// system error's code); none for any other failure.
std::optional<int> errno_of(const std::exception& e) {
  if (auto* s = dynamic_cast<const SftpError*>(&e)) return s->err_no;
  if (auto* s = dynamic_cast<const std::system_error*>(&e))
    if (s->code().category() == std::generic_category() || s->code().category() == std::system_category())
      return s->code().value();
  if (auto* s = dynamic_cast<const fs::filesystem_error*>(&e)) return s->code().value();
  return std::nullopt;
}

// curate: a failure as the one fixed failure the page may see.
SftpFailure curate(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const SftpFailure& e) {
    return e;
  } catch (const paths::LocalIoError&) {
    return SftpFailure(K::LocalIo, "local_io_error");
  } catch (const std::exception& e) {
    auto no = errno_of(e);
    if (no == ENOENT) return SftpFailure(K::NoSuchPath, "no_such_path");
    if (no == EACCES || no == EPERM) return SftpFailure(K::Permission, "permission_denied");
    if (no == ENOTDIR) return SftpFailure(K::NotADirectory, "not_a_directory");
    logger()->warn("SFTP op falhou: {}", kind_name(e));
  } catch (...) {
    logger()->warn("SFTP op falhou: {}", "unknown");
  }
  return SftpFailure(K::TransferFailed, "transfer_failed");
}

// ---- quick operations

// session_locks: the lock of each session that had a quick operation, until its closing step.
std::map<std::string, std::shared_ptr<LoopSemaphore>>& session_locks() {
  static std::map<std::string, std::shared_ptr<LoopSemaphore>> m;
  return m;
}

// get_lock: the session's lock, made on first use.
std::shared_ptr<LoopSemaphore> get_lock(const std::string& session_id) {
  auto& lock = session_locks()[session_id];
  if (!lock) lock = std::make_shared<LoopSemaphore>(1);
  return lock;
}

// Operation: a quick operation's work with the cached client, on a worker thread.
using Operation = std::function<ojson(SftpClient&)>;

// run_quick: the steps every quick operation shares (look-up, lock, look-up again, cached client,
// the work on the pool, curation).
awaitable<ojson> run_quick(const std::string& session_id, Operation op) {
  auto s = session_of(session_id);
  auto lock = get_lock(s->session_id);
  co_await lock->acquire();
  SemaphoreUnit unit(*lock);
  if (!usable(s)) throw unknown_session();
  if (!s->sftp) {
    auto conn = connection_of(s);
    std::shared_ptr<SftpClient> opened;
    try {
      auto open = [conn] { return conn->open_sftp(); };
      opened = co_await run_blocking(std::move(open));
    } catch (const std::exception&) {
      throw SftpFailure(K::Unavailable, "sftp_unavailable");
    }
    s->sftp = std::make_shared<SftpPart>(opened);
  }
  auto client = std::static_pointer_cast<SftpPart>(s->sftp)->client;
  // (Each lambda is a named local: GCC 12 mishandles temporaries inside a co_await expression.)
  auto run = [client, op = std::move(op)] { return op(*client); };
  std::exception_ptr failure;
  try {
    co_return co_await run_blocking(std::move(run));
  } catch (...) {
    failure = std::current_exception();
  }
  throw curate(failure);
}

// entry_of: one listed entry {name, path, is_dir, size, mtime, mode}.
ojson entry_of(const std::string& dir, const SftpAttrs& a) {
  ojson e = ojson::object();
  e["name"] = a.name;
  e["path"] = paths::posix_join(dir, a.name);
  e["is_dir"] = a.is_dir();
  e["size"] = a.size.value_or(0);
  e["mtime"] = a.mtime ? ojson(*a.mtime) : ojson();
  e["mode"] = a.permissions.value_or(0);
  return e;
}

// list_folder: the listing answered by list.
ojson list_folder(SftpClient& c, std::string path) {
  if (path.empty()) path = c.canonicalize(".");
  std::vector<SftpAttrs> items;
  try {
    items = c.listdir(path);
  } catch (const SftpError& e) {
    // The server reports a file given as a folder as missing; tell the two apart.
    if (e.err_no == ENOENT && e.status >= 0) {
      std::optional<SftpAttrs> a;
      try {
        a = c.stat(path);
      } catch (const SftpError&) {
      }
      if (a && !a->is_dir()) throw std::system_error(ENOTDIR, std::generic_category());
    }
    throw;
  }
  std::vector<std::pair<std::string, const SftpAttrs*>> keyed;
  for (const auto& a : items) keyed.emplace_back(lower(a.name), &a);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) {
    if (x.second->is_dir() != y.second->is_dir()) return x.second->is_dir();
    return x.first < y.first;
  });
  ojson entries = ojson::array();
  for (const auto& [key, a] : keyed) entries.push_back(entry_of(path, *a));
  return ojson{{"path", path}, {"entries", entries}};
}

// ---- transfers

// start_transfer: the transfer in the background over the session's connection, its failure
// curated into the code it records.
void start_transfer(transfers::TransferPtr t, transfers::Work work) {
  auto connection = [session_id = t->session_id]() -> std::shared_ptr<SshConnection> {
    auto s = get(session_id);
    return usable(s) ? connection_of(s) : nullptr;
  };
  auto code_of = [](std::exception_ptr failure) -> std::string { return curate(failure).what(); };
  transfers::start(std::move(t), std::move(connection), std::move(work), std::move(code_of));
}

}  // namespace

awaitable<ojson> list(std::string session_id, std::string path) {
  auto op = [path = std::move(path)](SftpClient& c) { return list_folder(c, path); };
  co_return co_await run_quick(session_id, std::move(op));
}

awaitable<ojson> mkdir(std::string session_id, std::string path) {
  auto op = [path = std::move(path)](SftpClient& c) {
    c.mkdir(need_remote(path));
    return ojson{{"ok", true}, {"path", path}};
  };
  co_return co_await run_quick(session_id, std::move(op));
}

awaitable<ojson> rename(std::string session_id, std::string src, std::string dst) {
  auto op = [src = std::move(src), dst = std::move(dst)](SftpClient& c) {
    need_remote(src);
    need_remote(dst);
    c.rename(src, dst);
    return ojson{{"ok", true}};
  };
  co_return co_await run_quick(session_id, std::move(op));
}

awaitable<ojson> remove(std::string session_id, std::string path) {
  // The path itself is looked at (a link is removed as a link, never as the folder it names).
  auto op = [path = std::move(path)](SftpClient& c) {
    if (c.lstat(need_remote(path)).is_dir()) c.rmdir(path);
    else c.unlink(path);
    return ojson{{"ok", true}};
  };
  co_return co_await run_quick(session_id, std::move(op));
}

awaitable<ojson> chmod(std::string session_id, std::string path, ojson mode) {
  auto op = [path = std::move(path), m = std::move(mode)](SftpClient& c) {
    need_remote(path);
    if (!m.is_number_integer() || m.get<int64_t>() < 0 || m.get<int64_t>() > 07777) throw validation("mode");
    int64_t mode = m.get<int64_t>();
    c.chmod(path, static_cast<uint32_t>(mode));
    return ojson{{"ok", true}, {"path", path}, {"mode", mode}};
  };
  co_return co_await run_quick(session_id, std::move(op));
}

awaitable<ojson> download(std::string session_id, std::string remote, std::string dir) {
  auto s = session_of(session_id);
  need_remote(remote);
  fs::path local_dir = paths::expand_home(dir.empty() ? DEFAULT_DOWNLOAD_DIR : dir);
  std::error_code ec;
  fs::create_directories(local_dir, ec);
  if (ec || !fs::is_directory(local_dir, ec)) throw SftpFailure(K::LocalIo, "local_io_error");
  auto t = transfers::new_transfer(s->session_id, "download", "file", paths::last_component(remote));
  start_transfer(t, [remote, dir = local_dir](SftpClient& c, transfers::Transfer& tr) {
    return sftp_copy::download(c, tr, remote, dir);
  });
  co_return ojson{{"transfer_id", t->transfer_id}};
}

awaitable<ojson> upload(std::string session_id, std::string local, std::string remote_dir) {
  auto s = session_of(session_id);
  need_remote(remote_dir);
  std::error_code ec;
  if (local.empty() || !fs::exists(local, ec)) throw validation("local_path");
  std::string kind = fs::is_directory(local, ec) ? "dir" : "file";
  auto t = transfers::new_transfer(s->session_id, "upload", kind, paths::last_component(local));
  start_transfer(t, [local, remote_dir](SftpClient& c, transfers::Transfer& tr) {
    return sftp_copy::upload(c, tr, local, remote_dir);
  });
  co_return ojson{{"transfer_id", t->transfer_id}};
}

ojson list_transfers(const std::string& session_id) {
  auto s = session_of(session_id);
  return ojson{{"transfers", transfers::snapshot(s->session_id)}};
}

ojson cancel(const std::string& transfer_id) {
  if (transfer_id.empty()) throw validation("transfer_id");
  transfers::request_cancel(transfer_id);
  return ojson{{"ok", true}};
}

ojson dismiss(const std::string& transfer_id) {
  if (transfer_id.empty()) throw validation("transfer_id");
  transfers::forget(transfer_id);
  return ojson{{"ok", true}};
}

awaitable<void> close_sftp(SessionPtr s) {
  transfers::cancel_session(s->session_id);
  auto it = session_locks().find(s->session_id);
  std::shared_ptr<LoopSemaphore> lock = it == session_locks().end() ? nullptr : it->second;
  if (lock) co_await lock->acquire();
  if (auto part = std::move(s->sftp)) {
    try {
      auto close = [part] { part->close(); };
      co_await run_blocking(std::move(close));
    } catch (const std::exception&) {
    }
  }
  if (lock) lock->release();
  session_locks().erase(s->session_id);
}

}  // namespace qv::term::sftp
