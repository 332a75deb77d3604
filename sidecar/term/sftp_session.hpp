// The SFTP side of an open SSH terminal session: five quick operations on its remote files over one
// cached SFTP client per session (one operation at a time under the session's lock), the background
// transfers (term/ssh/sftp_transfers, workers in term/ssh/sftp_copy), and the closing step that the
// session's teardown awaits. Every failure leaves here as one SftpFailure, curated.
//
// Owner thread: the event loop. The locks, the session look-ups and the transfers' records are used
// there only; every SFTP request (opening the cached client included) runs on the worker pool and is
// awaited. Log lines name a failure's kind only, never a path or a server's text.
#pragma once
#include <optional>
#include <stdexcept>
#include <string>

#include "core/async.hpp"
#include "core/json_io.hpp"
#include "term/registry.hpp"

namespace qv::term::sftp {

// SftpFailure: a refused or failed SFTP request. what() is its reason code: "unknown_session",
// "no_such_path", "permission_denied", "not_a_directory", "local_io_error", "transfer_failed",
// "validation_error" (`field` names the parameter; none for an empty remote path) or
// "sftp_unavailable".
struct SftpFailure : std::runtime_error {
  enum class Kind { UnknownSession, NoSuchPath, Permission, NotADirectory, LocalIo, TransferFailed, Validation, Unavailable };
  SftpFailure(Kind kind, const char* reason, std::optional<std::string> field = std::nullopt)
      : std::runtime_error(reason), kind(kind), field(std::move(field)) {}
  Kind kind;
  std::optional<std::string> field;
};

// The quick operations. Each looks the session up (an empty id: Validation "session_id"; a session
// that is not registered, is closed or has no SSH client: UnknownSession), waits for the session's
// lock, looks again, opens the cached client when there is none (Unavailable when it cannot; the next
// operation tries again), then checks its own parameters and runs; any failure is curated (an
// SftpFailure unchanged; not found, permission and not-a-directory by their error numbers; anything
// else TransferFailed after a warning naming its kind). An empty or blank remote path is refused
// (Validation without field); a remote path is used untrimmed.

// list: the folder at path (the server's canonical form of "." when path is empty), folders first,
// then by lower-cased name: {path, entries} with each entry {name, path, is_dir, size, mtime, mode}.
// A file given as the folder is NotADirectory.
awaitable<ojson> list(std::string session_id, std::string path);
// mkdir: makes the folder (the server's default mode): {ok: true, path}.
awaitable<ojson> mkdir(std::string session_id, std::string path);
// rename: src to dst in one request: {ok: true}.
awaitable<ojson> rename(std::string session_id, std::string src, std::string dst);
// remove: the path itself (a link as a link), as a folder when it is one (empty only), else as a
// file: {ok: true}.
awaitable<ojson> remove(std::string session_id, std::string path);
// chmod: mode, an integer from 0 to 07777 (else Validation "mode", checked once the client exists):
// {ok: true, path, mode}.
awaitable<ojson> chmod(std::string session_id, std::string path, ojson mode);

// download: the remote file or folder into local_dir ("~/Downloads" when empty; made when missing,
// else LocalIo), in the background: {transfer_id}.
awaitable<ojson> download(std::string session_id, std::string remote_path, std::string local_dir);
// upload: the local file or folder (Validation "local_path" when missing) into remote_dir, in the
// background: {transfer_id}.
awaitable<ojson> upload(std::string session_id, std::string local_path, std::string remote_dir);
// list_transfers: {transfers} of the session, in the order they were asked for.
ojson list_transfers(const std::string& session_id);
// cancel / dismiss: stops a transfer that has not ended / forgets one that has; an empty id is
// Validation "transfer_id", an unknown one changes nothing: {ok: true}.
ojson cancel(const std::string& transfer_id);
ojson dismiss(const std::string& transfer_id);

// close_sftp: a terminal session's SFTP closing step (the registry's teardown runs it): its
// transfers are asked to stop while the connection still lives, then the cached client closes once a
// quick operation in flight has finished, and the session's lock is dropped.
awaitable<void> close_sftp(SessionPtr s);

}  // namespace qv::term::sftp
