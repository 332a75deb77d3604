/*
 * Starts child programs with posix_spawn and follows them until they are reaped. spawn prepares
 * pipes, descriptors, signals and environment and returns a Child that owns the process and the
 * read ends of its pipes. Waiting, stopping and destruction all go through wait_for, which records
 * the exit status once; after that the pid is no longer signalled. run_capture builds on both to
 * collect the two outputs under a single deadline.
 */
#include "core/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

extern char** environ;

namespace qv {

namespace {

// Exit code 3 gives 3, and death by SIGKILL gives -9.
int decode_status(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return -WTERMSIG(st);
  return -1;
}

// An inherited variable that add also names is left out, so the child does not see two entries for
// it.
std::vector<std::string> merged_env(const std::vector<std::pair<std::string, std::string>>& add) {
  std::vector<std::string> out;
  std::map<std::string, std::string> extra(add.begin(), add.end());
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos && extra.count(kv.substr(0, eq))) continue;
    out.push_back(kv);
  }
  for (auto& [k, v] : add) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

Child::Child(Child&& o) noexcept { *this = std::move(o); }

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    this->~Child();
    pid_ = std::exchange(o.pid_, -1);
    out_ = std::exchange(o.out_, -1);
    err_ = std::exchange(o.err_, -1);
    status_ = o.status_;
  }
  return *this;
}

Child::~Child() {
  // A zero TERM wait means one check and then KILL, so destroying a running child gives it almost
  // no time to clean up and can block for up to about 2 seconds.
  if (pid_ > 0 && !status_) stop(0, 2000);
  close_pipes();
}

void Child::close_pipes() {
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) ::close(err_);
  out_ = err_ = -1;
}

// Not a pure query: if the child has ended, wait_for reaps it and stores its status.
bool Child::running() { return pid_ > 0 && !wait_for(0); }

// A limited wait polls every 10 ms, and the deadline is tested after waitpid, so a timeout of 0
// still checks once. The stored status is returned first because a process can be reaped only
// once.
std::optional<int> Child::wait_for(long timeout_ms) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, timeout_ms < 0 ? 0 : WNOHANG);
    if (r == pid_) {
      status_ = decode_status(st);
      return status_;
    }
    if (r < 0 && errno != EINTR) {
      status_ = -1;  // not our child any more: someone else reaped it
      return status_;
    }
    if (timeout_ms >= 0 && std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    if (timeout_ms >= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Child::signal(int sig) {
  // Once the child is reaped, the system may give its pid to another process, so no signal is sent
  // after a status is known.
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> Child::stop(long term_wait_ms, long kill_wait_ms) {
  if (pid_ <= 0) return std::nullopt;
  if (status_) return status_;
  signal(SIGTERM);
  if (auto s = wait_for(term_wait_ms)) return s;
  signal(SIGKILL);
  return wait_for(kill_wait_ms);
}

void clean_signals(posix_spawnattr_t& attr, short extra_flags) {
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The disposition of these two signals cannot be changed, so they are taken out of the set to
  // reset.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extra_flags));
}

Child spawn(const SpawnOptions& o) {
  if (o.argv.empty()) throw SpawnError("empty command");
  int outp[2] = {-1, -1}, errp[2] = {-1, -1};
  auto cleanup = [&] {
    for (int fd : {outp[0], outp[1], errp[0], errp[1]})
      if (fd >= 0) ::close(fd);
  };
  // O_CLOEXEC keeps the pipe ends out of programs started by other threads; the dup2 copies on 1
  // and 2 do not carry the flag.
  if (o.capture_stdout && ::pipe2(outp, O_CLOEXEC) != 0) throw SpawnError(std::strerror(errno));
  if (o.capture_stderr && ::pipe2(errp, O_CLOEXEC) != 0) {
    cleanup();
    throw SpawnError(std::strerror(errno));
  }
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  if (o.capture_stdout) posix_spawn_file_actions_adddup2(&fa, outp[1], 1);
  if (o.capture_stderr) posix_spawn_file_actions_adddup2(&fa, errp[1], 2);
  else if (o.discard_stderr) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (!o.inherit_stdin) posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // File actions run in the order added, so this must follow the dup2 calls, which still need the
  // pipe ends above 2.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!o.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.cwd.c_str());
  clean_signals(attr, o.new_session ? POSIX_SPAWN_SETSID : 0);

  std::vector<std::string> env = merged_env(o.env_add);
  std::vector<char*> envp, argv;
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  for (auto& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawnp returns the error number itself, hence strerror(rc) below and not errno.
  int rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    cleanup();
    throw SpawnError(std::strerror(rc));
  }
  Child c;
  c.pid_ = pid;
  // The parent must drop its write ends, or reading would never reach end of file.
  if (o.capture_stdout) {
    ::close(outp[1]);
    c.out_ = outp[0];
  }
  if (o.capture_stderr) {
    ::close(errp[1]);
    c.err_ = errp[0];
  }
  return c;
}

RunResult run_capture(const std::vector<std::string>& argv, long timeout_ms) {
  SpawnOptions o;
  o.argv = argv;
  o.capture_stdout = o.capture_stderr = true;
  Child c = spawn(o);
  RunResult r;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Both pipes are polled together: reading one to its end first could leave the child blocked on
  // the other once that pipe is full.
  int fds[2] = {c.stdout_fd(), c.stderr_fd()};
  std::string* sinks[2] = {&r.out, &r.err};
  bool open[2] = {true, true};
  while (open[0] || open[1]) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timed_out = true;
      break;
    }
    pollfd p[2];
    int n = 0;
    int idx[2];
    for (int i = 0; i < 2; ++i)
      if (open[i]) {
        p[n] = {fds[i], POLLIN, 0};
        idx[n++] = i;
      }
    int pr = ::poll(p, n, int(left.count()));
    if (pr < 0 && errno == EINTR) continue;
    for (int k = 0; k < n; ++k) {
      if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[8192];
      ssize_t got = ::read(p[k].fd, buf, sizeof buf);
      // End of file and a read error both retire this stream; the loop ends when neither is left.
      if (got <= 0) open[idx[k]] = false;
      else sinks[idx[k]]->append(buf, size_t(got));
    }
  }
  if (r.timed_out) {
    c.stop(0, 2000);
    r.status = c.status().value_or(-9);
    return r;
  }
  // Closed outputs do not mean the program has ended, so the wait gets whatever remains of the
  // same deadline.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  auto st = c.wait_for(std::max<long>(0, left.count()));
  if (!st) {
    r.timed_out = true;
    c.stop(0, 2000);
    r.status = c.status().value_or(-9);
  } else {
    r.status = *st;
  }
  return r;
}

}  // namespace qv
