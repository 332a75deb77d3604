// The sftp namespace: reads the parameters of the five quick operations on the remote files of an
// open SSH terminal session (over one cached SFTP client per session, one operation at a time) and of
// the background transfers (term/ssh/sftp_transfers, workers in term/ssh/sftp_copy), holds the closing
// step that the session's teardown awaits, and turns every failure into the one fixed code the page
// may see.
#include <cxxabi.h>

#include <algorithm>
#include <map>
#include <memory>
#include <system_error>
#include <typeinfo>

#include "core/logging.hpp"
#include "core/loop_semaphore.hpp"
#include "core/pyrules.hpp"
#include "rpc/handlers.hpp"
#include "rpc/params.hpp"
#include "rpc/sftp.hpp"
#include "rpc/term.hpp"
#include "term/registry.hpp"
#include "term/ssh/sftp_paths.hpp"
#include "term/ssh/connection.hpp"
#include "term/ssh/sftp.hpp"
#include "term/ssh/sftp_copy.hpp"
#include "term/ssh/sftp_transfers.hpp"

namespace qv::rpc {

namespace {

using qv::term::SftpAttrs;
using qv::term::SftpClient;
using qv::term::SftpError;
namespace paths = qv::term::sftp_paths;
namespace transfers = qv::term::transfers;
namespace sftp_copy = qv::term::sftp_copy;
namespace fs = std::filesystem;

using namespace qv::rpc::sftp;

constexpr const char* DEFAULT_DOWNLOAD_DIR = "~/Downloads";

log::Logger logger() { return log::get("quorvane.sftp"); }

RpcError validation(const char* field) { return RpcError(ERR_VALIDATION, "validation_error", ojson{{"field", field}}); }
RpcError unknown_session() { return RpcError(ERR_UNKNOWN_SESSION, "unknown_session"); }

// The cached SFTP client of a session, as one of the session's parts.
struct SftpPart final : qv::term::Part {
  explicit SftpPart(std::shared_ptr<SftpClient> c) : client(std::move(c)) {}
  void close() noexcept override {
    try {
      client->close();
    } catch (...) {
    }
  }
  std::shared_ptr<SftpClient> client;
};

void require_auth() { require_sign_in(SIGN_IN); }

std::shared_ptr<qv::term::SshConnection> connection_of(const qv::term::SessionPtr& s) {
  auto part = std::dynamic_pointer_cast<term_ns::SshPart>(s->client);
  return part ? part->conn : nullptr;
}

bool usable(const qv::term::SessionPtr& s) { return s && !s->closed && connection_of(s); }

qv::term::SessionPtr session_of(const ojson& params) {
  std::string id = param::any_text(params, "session_id");
  if (id.empty()) throw validation("session_id");
  auto s = qv::term::get(id);
  if (!usable(s)) throw unknown_session();
  return s;
}

// need_remote: a remote path parameter, used untrimmed; missing or blank is refused.
std::string need_remote(const ojson& params, const char* key) {
  std::string text = param::any_text(params, key);
  if (strip(text).empty()) throw RpcError(ERR_VALIDATION, "validation_error");
  return text;
}

std::string kind_name(const std::exception& e) {
  int status = 0;
  char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : typeid(e).name();
  std::free(name);
  return out;
}

std::optional<int> errno_of(const std::exception& e) {
  if (auto* s = dynamic_cast<const SftpError*>(&e)) return s->err_no;
  if (auto* s = dynamic_cast<const std::system_error*>(&e))
    if (s->code().category() == std::generic_category() || s->code().category() == std::system_category())
      return s->code().value();
  if (auto* s = dynamic_cast<const fs::filesystem_error*>(&e)) return s->code().value();
  return std::nullopt;
}

// curate: a failure as the one fixed error the page may see.
RpcError curate(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const RpcError& e) {
    return e;
  } catch (const paths::LocalIoError&) {
    return RpcError(ERR_LOCAL_IO, "local_io_error");
  } catch (const std::exception& e) {
    auto no = errno_of(e);
    if (no == ENOENT) return RpcError(ERR_NO_SUCH_PATH, "no_such_path");
    if (no == EACCES || no == EPERM) return RpcError(ERR_PERMISSION, "permission_denied");
    if (no == ENOTDIR) return RpcError(ERR_NOT_A_DIRECTORY, "not_a_directory");
    logger()->warn("SFTP op falhou: {}", kind_name(e));
  } catch (...) {
    logger()->warn("SFTP op falhou: {}", "unknown");
  }
  return RpcError(ERR_TRANSFER_FAILED, "transfer_failed");
}

// ---- quick operations

std::map<std::string, std::shared_ptr<LoopSemaphore>>& session_locks() {
  static std::map<std::string, std::shared_ptr<LoopSemaphore>> m;
  return m;
}

std::shared_ptr<LoopSemaphore> get_lock(const std::string& session_id) {
  auto& lock = session_locks()[session_id];
  if (!lock) lock = std::make_shared<LoopSemaphore>(1);
  return lock;
}

using Operation = ojson (*)(SftpClient&, const ojson&);

awaitable<ojson> run_quick(const ojson& params, Operation op) {
  require_auth();
  auto s = session_of(params);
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
      throw RpcError(ERR_UNAVAILABLE, "sftp_unavailable");
    }
    s->sftp = std::make_shared<SftpPart>(opened);
  }
  auto client = std::static_pointer_cast<SftpPart>(s->sftp)->client;
  // (Each lambda is a named local: GCC 12 mishandles temporaries inside a co_await expression.)
  auto run = [client, params, op] { return op(*client, params); };
  std::exception_ptr failure;
  try {
    co_return co_await run_blocking(std::move(run));
  } catch (...) {
    failure = std::current_exception();
  }
  throw curate(failure);
}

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

ojson op_list(SftpClient& c, const ojson& params) {
  std::string path = param::any_text(params, "path");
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

ojson op_mkdir(SftpClient& c, const ojson& params) {
  std::string path = need_remote(params, "path");
  c.mkdir(path);
  return ojson{{"ok", true}, {"path", path}};
}

ojson op_rename(SftpClient& c, const ojson& params) {
  std::string src = need_remote(params, "src");
  std::string dst = need_remote(params, "dst");
  c.rename(src, dst);
  return ojson{{"ok", true}};
}

// The path itself is looked at (a link is removed as a link, never as the folder it names).
ojson op_remove(SftpClient& c, const ojson& params) {
  std::string path = need_remote(params, "path");
  if (c.lstat(path).is_dir()) c.rmdir(path);
  else c.unlink(path);
  return ojson{{"ok", true}};
}

ojson op_chmod(SftpClient& c, const ojson& params) {
  std::string path = need_remote(params, "path");
  const ojson& m = param::member(params, "mode");
  if (!m.is_number_integer() || m.get<int64_t>() < 0 || m.get<int64_t>() > 07777) throw validation("mode");
  int64_t mode = m.get<int64_t>();
  c.chmod(path, static_cast<uint32_t>(mode));
  return ojson{{"ok", true}, {"path", path}, {"mode", mode}};
}

// ---- transfers

void start_transfer(transfers::TransferPtr t, transfers::Work work) {
  auto connection = [session_id = t->session_id]() -> std::shared_ptr<qv::term::SshConnection> {
    auto s = qv::term::get(session_id);
    return usable(s) ? connection_of(s) : nullptr;
  };
  auto code_of = [](std::exception_ptr failure) { return curate(failure).message; };
  transfers::start(std::move(t), std::move(connection), std::move(work), std::move(code_of));
}

awaitable<ojson> download(const ojson& params) {
  require_auth();
  auto s = session_of(params);
  std::string remote = need_remote(params, "remote_path");
  std::string dir = param::any_text(params, "local_dir");
  fs::path local_dir = paths::expand_home(dir.empty() ? DEFAULT_DOWNLOAD_DIR : dir);
  std::error_code ec;
  fs::create_directories(local_dir, ec);
  if (ec || !fs::is_directory(local_dir, ec)) throw RpcError(ERR_LOCAL_IO, "local_io_error");
  auto t = transfers::new_transfer(s->session_id, "download", "file", paths::last_component(remote));
  start_transfer(t, [remote, dir = local_dir](SftpClient& c, transfers::Transfer& tr) {
    return sftp_copy::download(c, tr, remote, dir);
  });
  co_return ojson{{"transfer_id", t->transfer_id}};
}

awaitable<ojson> upload(const ojson& params) {
  require_auth();
  auto s = session_of(params);
  std::string local = param::any_text(params, "local_path");
  std::string remote_dir = need_remote(params, "remote_dir");
  std::error_code ec;
  if (local.empty() || !fs::exists(local, ec)) throw validation("local_path");
  std::string kind = fs::is_directory(local, ec) ? "dir" : "file";
  auto t = transfers::new_transfer(s->session_id, "upload", kind, paths::last_component(local));
  start_transfer(t, [local, remote_dir](SftpClient& c, transfers::Transfer& tr) {
    return sftp_copy::upload(c, tr, local, remote_dir);
  });
  co_return ojson{{"transfer_id", t->transfer_id}};
}

std::string transfer_id_of(const ojson& params) {
  std::string id = param::any_text(params, "transfer_id");
  if (id.empty()) throw validation("transfer_id");
  return id;
}

}  // namespace

awaitable<void> close_sftp(qv::term::SessionPtr s) {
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

awaitable<ojson> handle_sftp(std::string action, ojson params) {
  if (action == "list") co_return co_await run_quick(params, op_list);
  if (action == "mkdir") co_return co_await run_quick(params, op_mkdir);
  if (action == "rename") co_return co_await run_quick(params, op_rename);
  if (action == "remove") co_return co_await run_quick(params, op_remove);
  if (action == "chmod") co_return co_await run_quick(params, op_chmod);
  if (action == "download") co_return co_await download(params);
  if (action == "upload") co_return co_await upload(params);
  if (action == "transfers") {
    require_auth();
    auto s = session_of(params);
    co_return ojson{{"transfers", transfers::snapshot(s->session_id)}};
  }
  if (action == "cancel" || action == "dismiss") {
    require_auth();
    std::string id = transfer_id_of(params);
    if (action == "cancel") transfers::request_cancel(id);
    else transfers::forget(id);
    co_return ojson{{"ok", true}};
  }
  throw NotImplemented(action);
}

}  // namespace qv::rpc
