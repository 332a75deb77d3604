// The one way the backend starts child programs: a new session, descriptors above 2 closed, signal
// mask and dispositions reset, environment additions, optional pipes; timed waits; TERM then KILL.
// A Child reaps only its own process.
#pragma once
#include <spawn.h>
#include <sys/types.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qv {

struct SpawnError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct SpawnOptions {
  std::vector<std::string> argv;                               // argv[0] is the program path or name
  std::vector<std::pair<std::string, std::string>> env_add;    // added to (or replacing in) the environment
  bool capture_stdout = false;
  bool capture_stderr = false;
  bool discard_stderr = false;                                 // standard error to /dev/null (when not captured)
  bool inherit_stdin = false;                                  // else standard input reads /dev/null
  bool new_session = true;
  std::string cwd;                                             // empty: inherit
};

class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  // Kills and reaps the process if it still runs; closes the pipes.
  ~Child();

  pid_t pid() const { return pid_; }
  int stdout_fd() const { return out_; }
  // take_stdout: hands the read end of standard output over to the caller, who closes it.
  int take_stdout() { return std::exchange(out_, -1); }
  int stderr_fd() const { return err_; }
  bool running();
  // wait_for: the exit status (a negative signal number when killed) once the process ended within
  // timeout_ms (negative waits without limit), else none.
  std::optional<int> wait_for(long timeout_ms);
  void signal(int sig);
  // stop: TERM, up to term_wait_ms, then KILL and up to kill_wait_ms; returns the status if reaped.
  std::optional<int> stop(long term_wait_ms, long kill_wait_ms);
  std::optional<int> status() const { return status_; }

 private:
  friend Child spawn(const SpawnOptions&);
  void close_pipes();
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::optional<int> status_;
};

// spawn: starts the program (searched on PATH when argv[0] has no slash); throws SpawnError.
Child spawn(const SpawnOptions& opts);

// clean_signals: a child started with attr begins with no signal blocked and every signal at its
// default disposition, whatever this process has set; extra_flags (POSIX_SPAWN_SETSID, …) are set too.
void clean_signals(posix_spawnattr_t& attr, short extra_flags);

struct RunResult {
  int status = 0;           // exit status, negative signal number when killed
  bool timed_out = false;   // the program was killed after timeout_ms
  std::string out, err;
};

// run_capture: runs the program to its end, capturing both outputs, killed after timeout_ms.
// Throws SpawnError when it cannot be started.
RunResult run_capture(const std::vector<std::string>& argv, long timeout_ms);

}  // namespace qv
