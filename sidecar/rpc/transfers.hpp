// The registry of SFTP transfers: one record per requested download or upload, in memory only, in
// the order of creation. The registry itself is used on the event loop; a transfer's cancel flag and
// progress fields are also touched by its worker thread, each as one whole value.
#pragma once
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "errors.hpp"

namespace qv::rpc::transfers {

// States of a transfer; the last three are terminal.
inline constexpr const char* QUEUED = "queued";
inline constexpr const char* RUNNING = "running";
inline constexpr const char* DONE = "done";
inline constexpr const char* ERROR = "error";
inline constexpr const char* CANCELED = "canceled";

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
};

using TransferPtr = std::shared_ptr<Transfer>;

// new_transfer: draws the id and registers the record in state "queued".
TransferPtr new_transfer(const std::string& session_id, const std::string& direction, const std::string& kind,
                         const std::string& name);
// snapshot: the session's transfers in creation order, each as {transfer_id, direction, kind, name,
// bytes, total, state, error, local_path, remote_path}.
ojson snapshot(const std::string& session_id);
// request_cancel: sets the flag of a listed transfer that is not terminal; false otherwise.
bool request_cancel(const std::string& transfer_id);
// cancel_session: sets the flag of every transfer of the session that is not terminal.
void cancel_session(const std::string& session_id);
// forget: removes a terminal transfer; an active or unlisted one stays and the answer is false.
bool forget(const std::string& transfer_id);

}  // namespace qv::rpc::transfers
