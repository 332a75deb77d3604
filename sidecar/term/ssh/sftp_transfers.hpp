// The SFTP transfers: the registry of requested downloads and uploads (one record each, in memory
// only, in the order of creation) and their running in the background: at most
// MAX_PARALLEL_TRANSFERS at a time across all sessions, each over an SFTP client of its own on a
// worker thread, slots given in the order they were asked for.
//
// Threads: the registry, the slots and every state change run on the event loop. A transfer's
// cancel flag, progress fields and kind are also touched by its worker thread, each as one whole
// value; stop() may come from any thread.
#pragma once
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "app/errors.hpp"
#include "term/ssh/connection.hpp"
#include "term/ssh/sftp.hpp"

namespace qv::term::transfers {

// States of a transfer; the last three are terminal.
inline constexpr const char* QUEUED = "queued";
inline constexpr const char* RUNNING = "running";
inline constexpr const char* DONE = "done";
inline constexpr const char* ERROR = "error";
inline constexpr const char* CANCELED = "canceled";

// At most this many transfers move data at once, across all sessions: each holds a worker thread and
// an SFTP channel for as long as it runs.
constexpr size_t MAX_PARALLEL_TRANSFERS = 3;

// TransferCanceled: the worker found the cancel flag set.
struct TransferCanceled : std::runtime_error {
  TransferCanceled() : std::runtime_error("transfer_canceled") {}
};

struct Transfer {
  std::string transfer_id;  // "t-" and 16 lower-case hex digits
  std::string session_id;
  std::string direction;    // "download" or "upload"
  // "file" or "dir"; a download becomes "dir" once its worker finds a folder.
  std::atomic<bool> is_dir{false};
  std::string name;
  std::atomic<uint64_t> total_bytes{0};
  std::atomic<uint64_t> sent_bytes{0};
  // Loop only (the worker's result lands in the paths once it ended).
  std::string state = QUEUED;
  std::string error;
  std::string local_path;
  std::string remote_path;
  std::atomic<bool> cancel{false};

  bool terminal() const;
  // stop: sets the cancel flag and interrupts the SFTP client the worker uses, so that a request the
  // server has not answered (a read that never ends) no longer holds the transfer. Any thread.
  void stop();
  // use_client / drop_client: the worker's SFTP client while it runs (worker thread); a client
  // handed over after stop() is interrupted at once.
  void use_client(std::shared_ptr<SftpClient> c);
  void drop_client();

 private:
  std::mutex m_;
  std::shared_ptr<SftpClient> client_;  // under m_
};

using TransferPtr = std::shared_ptr<Transfer>;

// new_transfer: draws the id and registers the record in state "queued".
TransferPtr new_transfer(const std::string& session_id, const std::string& direction, const std::string& kind,
                         const std::string& name);
// snapshot: the session's transfers in creation order, each as {transfer_id, direction, kind, name,
// bytes, total, state, error, local_path, remote_path}.
ojson snapshot(const std::string& session_id);
// request_cancel: stops a listed transfer that is not terminal; false otherwise.
bool request_cancel(const std::string& transfer_id);
// cancel_session: stops every transfer of the session that is not terminal.
void cancel_session(const std::string& session_id);
// forget: removes a terminal transfer; an active or unlisted one stays and the answer is false.
bool forget(const std::string& transfer_id);

// Work: the body of a transfer on a worker thread, over the transfer's own SFTP client; answers the
// path to record (local_path of a download, remote_path of an upload), empty for a folder.
using Work = std::function<std::string(SftpClient&, Transfer&)>;
// Connection: the session's SSH connection, or null when the session is gone, closed or has none
// (asked on the loop once the transfer has its slot).
using Connection = std::function<std::shared_ptr<SshConnection>()>;
// CodeOf: the error code a failure leaves in the transfer.
using CodeOf = std::function<std::string(std::exception_ptr)>;

// start: runs the transfer in the background on the event loop; never raises. With its slot: a
// session that is gone ends it "error" ("unknown_session"), a set flag "canceled"; else it runs, and
// ends "done", "canceled" (a failure once the flag is set), or "error" with code_of(failure).
void start(TransferPtr t, Connection connection, Work work, CodeOf code_of);

}  // namespace qv::term::transfers
