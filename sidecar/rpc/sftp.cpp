// The sftp namespace: reads the parameters of the quick operations on the remote files of an open SSH
// terminal session and of the background transfers, hands them to the session's SFTP side
// (term/sftp_session), and answers its failures with the one fixed code the page may see.
#include "rpc/sftp.hpp"

#include <set>

#include "rpc/handlers.hpp"

namespace qv::rpc {

namespace {

namespace files = qv::term::sftp;
using namespace qv::rpc::sftp;

// page_error: the page's error for a refused or failed SFTP request.
RpcError page_error(const files::SftpFailure& e) {
  using K = files::SftpFailure::Kind;
  std::optional<ojson> data;
  if (e.field) data = ojson{{"field", *e.field}};
  switch (e.kind) {
    case K::UnknownSession: return RpcError(ERR_UNKNOWN_SESSION, e.what(), data);
    case K::NoSuchPath: return RpcError(ERR_NO_SUCH_PATH, e.what(), data);
    case K::Permission: return RpcError(ERR_PERMISSION, e.what(), data);
    case K::NotADirectory: return RpcError(ERR_NOT_A_DIRECTORY, e.what(), data);
    case K::LocalIo: return RpcError(ERR_LOCAL_IO, e.what(), data);
    case K::Validation: return RpcError(ERR_VALIDATION, e.what(), data);
    case K::Unavailable: return RpcError(ERR_UNAVAILABLE, e.what(), data);
    case K::TransferFailed: break;
  }
  return RpcError(ERR_TRANSFER_FAILED, e.what(), data);
}

// (Every argument is a named local: GCC 12 destroys a temporary inside a co_await expression twice.)
awaitable<ojson> dispatch(const std::string& action, const ojson& params) {
  std::string id = param::any_text(params, "session_id");
  std::string path = param::any_text(params, "path");
  if (action == "list") co_return co_await files::list(id, path);
  if (action == "mkdir") co_return co_await files::mkdir(id, path);
  if (action == "remove") co_return co_await files::remove(id, path);
  if (action == "chmod") {
    ojson mode = param::member(params, "mode");
    co_return co_await files::chmod(id, path, mode);
  }
  if (action == "rename") {
    std::string src = param::any_text(params, "src"), dst = param::any_text(params, "dst");
    co_return co_await files::rename(id, src, dst);
  }
  if (action == "download") {
    std::string remote = param::any_text(params, "remote_path"), local_dir = param::any_text(params, "local_dir");
    co_return co_await files::download(id, remote, local_dir);
  }
  if (action == "upload") {
    std::string local = param::any_text(params, "local_path"), remote_dir = param::any_text(params, "remote_dir");
    co_return co_await files::upload(id, local, remote_dir);
  }
  if (action == "transfers") co_return files::list_transfers(id);
  std::string transfer_id = param::any_text(params, "transfer_id");
  co_return action == "cancel" ? files::cancel(transfer_id) : files::dismiss(transfer_id);
}

}  // namespace

awaitable<ojson> handle_sftp(std::string action, ojson params) {
  static const std::set<std::string> ACTIONS = {"list", "mkdir", "rename", "remove", "chmod", "download",
                                                "upload", "transfers", "cancel", "dismiss"};
  if (!ACTIONS.count(action)) throw NotImplemented(action);
  require_sign_in(SIGN_IN);
  try {
    co_return co_await dispatch(action, params);
  } catch (const files::SftpFailure& e) {
    throw page_error(e);
  }
}

}  // namespace qv::rpc
