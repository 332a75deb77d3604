// The multi-host runner's blocking side: one non-interactive command on one stored host over a
// direct SSH connection (term/dial.hpp: no jump host, no tunnel, no Telnet), host keys only as
// already trusted, stored credentials only, output capped, a wall-clock deadline. Runs on a pool of
// its own so that runs never starve terminal connects and SFTP. A run sleeps until its channel has something, its
// cancellation or the program's end wakes it, or its deadline comes: nothing polls. Nothing here is
// logged.
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/models_terminal.hpp"

namespace qv::term {
class SshConnection;
}

namespace qv::term::exec {

constexpr std::chrono::milliseconds EXEC_TIMEOUT{60000};  // one command on one host
constexpr std::chrono::milliseconds OUTER_WAIT{EXEC_TIMEOUT + std::chrono::seconds(15)};
constexpr size_t MAX_OUTPUT = 65536;  // per stream and host, in bytes before decoding
constexpr int DEFAULT_PARALLELISM = 3;
constexpr int MAX_PARALLELISM = 16;  // also the size of the pool
constexpr size_t MAX_JOBS = 50;
constexpr size_t READ_SIZE = 8192;
constexpr std::chrono::milliseconds CONNECT_TIMEOUT{15000};  // opening the command's channel
// EXIT_GRACE: how long an ended command's exit status is awaited after its output ended; a command
// killed by a signal has none and finishes after this, not at the deadline.
constexpr std::chrono::milliseconds EXIT_GRACE{500};

// ExecError: a host's run failed with a reason code ("telnet_unsupported", "canceled", ...).
struct ExecError : std::runtime_error {
  explicit ExecError(std::string reason) : std::runtime_error(reason), reason(std::move(reason)) {}
  std::string reason;
};

struct ExecResult {
  int exit_code = -1;  // -1: the command ended without reporting an exit status
  std::string out, err;  // decoded as UTF-8 with replacement
};

// Cancel: a run's cancellation, shared by the event loop (which sets it) and the thread running the
// run (which sleeps on fd() beside its channel). Any thread.
class Cancel {
 public:
  // Throws std::system_error when no descriptor is left.
  Cancel();
  ~Cancel();
  Cancel(const Cancel&) = delete;
  Cancel& operator=(const Cancel&) = delete;
  // cancel: sets it (once is enough; later calls change nothing) and wakes the run.
  void cancel();
  bool cancelled() const { return set_.load(); }
  // fd: an eventfd, readable once cancelled.
  int fd() const { return fd_; }

 private:
  std::atomic<bool> set_{false};
  int fd_;
};

// exec_blocking: the checks, the connect and the command for one host. Throws ExecError with a
// reason; anything else thrown means "exec_failed".
ExecResult exec_blocking(const Host& host, const std::string& command, const Cancel& cancel);

// run_command: the command on an open connection (deadline from its start). Throws ExecError.
ExecResult run_command(SshConnection& conn, const std::string& command, const Cancel& cancel,
                       std::chrono::milliseconds deadline = EXEC_TIMEOUT);

// run_one: one host, blocking, never throws: (exit code or none, stdout, stderr, reason or none).
struct OneResult {
  std::optional<int> exit_code;
  std::string out, err;
  std::optional<std::string> reason;
};
OneResult run_one(const ojson& host_id, const std::string& command);

// submit: runs fn on the runner's own pool of MAX_PARALLELISM threads ("quorvane-exec0" ...).
void submit(std::function<void()> fn);
// shutting_down: set when the pool ends with the program; every run then stops at its next step.
bool shutting_down();

}  // namespace qv::term::exec
