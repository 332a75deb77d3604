#include "term/local.hpp"

#ifndef _WIN32

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "core/async.hpp"
#include "core/spawn.hpp"

extern char** environ;

namespace qv::term {

namespace {

// How long close waits for the shell after the hang-up signal.
constexpr long CLOSE_WAIT_MS = 2000;
constexpr int MAX_WINSIZE = 65535;

[[noreturn]] void os_fail(const char* what, int err) { throw std::system_error(err, std::generic_category(), what); }

std::string find_program(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return name;
  if (const char* path = std::getenv("PATH")) {
    std::string p = path;
    size_t start = 0;
    while (start <= p.size()) {
      size_t end = p.find(':', start);
      if (end == std::string::npos) end = p.size();
      std::string dir = p.substr(start, end - start);
      if (dir.empty()) dir = ".";
      std::string cand = dir + "/" + name;
      if (::access(cand.c_str(), X_OK) == 0) return cand;
      start = end + 1;
    }
  }
  return name;
}

std::vector<std::string> shell_env(const std::string& term) {
  std::map<std::string, std::string> add = {{"TERM", term}, {"SSH_ASKPASS_REQUIRE", "never"}};
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos && add.count(kv.substr(0, eq))) continue;
    out.push_back(std::move(kv));
  }
  for (auto& [k, v] : add) out.push_back(k + "=" + v);
  return out;
}

// reap_when_it_ends: the event loop watches the process's descriptor (owned from here) and reaps the
// process once it has ended.
void reap_when_it_ends(pid_t pid, int pidfd) {
  asio::post(loop(), [pid, pidfd] {
    auto watch = std::make_shared<asio::posix::stream_descriptor>(loop(), pidfd);
    watch->async_wait(asio::posix::stream_descriptor::wait_read,
                      [watch, pid](boost::system::error_code) { ::waitpid(pid, nullptr, WNOHANG); });
  });
}

class PosixPtyChannel final : public TerminalChannel {
 public:
  PosixPtyChannel(int cols, int rows, const std::string& shell, const std::string& term) {
    if (cols < 0 || rows < 0 || cols > MAX_WINSIZE || rows > MAX_WINSIZE) throw std::out_of_range("terminal size");
    std::string prog = find_program(shell);
    std::vector<std::string> env = shell_env(term);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string arg0 = shell;
    char* argv[] = {arg0.data(), nullptr};
    struct winsize ws{};
    ws.ws_row = static_cast<unsigned short>(rows);
    ws.ws_col = static_cast<unsigned short>(cols);
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) os_fail("openpty", errno);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    char slave_name[PATH_MAX];
    int err = ::ttyname_r(slave, slave_name, sizeof slave_name);
    if (err != 0) {
      ::close(master);
      ::close(slave);
      os_fail("ttyname", err);
    }
    // The shell starts without a fork of this process (posix_spawn shares the memory until the exec):
    // a fork would copy the page tables and leave every page of the backend copy-on-write, so each
    // thread's next write to each page would fault and flush the other processors' TLBs. In its new
    // session the child opens the terminal as its standard streams, which makes it the controlling
    // terminal; its other descriptors are closed and its signal mask and dispositions reset.
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&fa, 0, slave_name, O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&fa, 0, 1);
    posix_spawn_file_actions_adddup2(&fa, 0, 2);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    clean_signals(attr, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    err = ::posix_spawn(&pid, prog.c_str(), &fa, &attr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(slave);
    if (err != 0) {
      ::close(master);
      os_fail("exec", err);
    }
    master_ = master;
    pid_ = pid;
    setblocking(false);
  }

  ~PosixPtyChannel() override { close(); }

  int fileno() override { return master_; }

  void setblocking(bool flag) override {
    if (master_ < 0) return;
    int fl = ::fcntl(master_, F_GETFL);
    if (fl < 0) os_fail("fcntl", errno);
    fl = flag ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK);
    if (::fcntl(master_, F_SETFL, fl) != 0) os_fail("fcntl", errno);
  }

  void settimeout(double) override { setblocking(false); }

  std::string recv(size_t n) override {
    // A read lands in one buffer per thread and leaves as text of the size read: a shell that writes
    // a few bytes at a time costs no allocation and clearing of n bytes per read.
    thread_local std::vector<char> buf;
    if (buf.size() < n) buf.resize(n);
    for (;;) {
      ssize_t got = ::read(master_, buf.data(), n);
      if (got > 0) return std::string(buf.data(), static_cast<size_t>(got));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) throw WouldBlock();
      // Once the shell has gone the master reports an I/O error: that is the end of the stream.
      return {};
    }
  }

  size_t send(std::string_view data) override {
    for (;;) {
      ssize_t n = ::write(master_, data.data(), data.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      os_fail("write", errno);
    }
  }

  void resize_pty(int width, int height) override {
    if (width < 0 || height < 0 || width > MAX_WINSIZE || height > MAX_WINSIZE || master_ < 0) return;
    struct winsize ws{};
    ws.ws_row = static_cast<unsigned short>(height);
    ws.ws_col = static_cast<unsigned short>(width);
    ::ioctl(master_, TIOCSWINSZ, &ws);
  }

  void close() override {
    if (master_ >= 0) {
      ::close(master_);
      master_ = -1;
    }
    if (pid_ <= 0) return;
    pid_t pid = std::exchange(pid_, -1);
    if (::waitpid(pid, nullptr, WNOHANG) != 0) return;  // already ended (and now reaped)
    ::kill(-pid, SIGHUP);
    // The wait is on the process's own descriptor, readable once it has ended.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return;  // no descriptor (kernel too old, no descriptors left): no wait
    pollfd p{pidfd, POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(CLOSE_WAIT_MS);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (::poll(&p, 1, static_cast<int>(std::max<long>(0, left.count()))) >= 0 || errno != EINTR) break;
    }
    if (::waitpid(pid, nullptr, WNOHANG) != 0) {
      ::close(pidfd);
      return;
    }
    // A shell that ignores the hang-up is left running; the event loop reaps it when it ends.
    reap_when_it_ends(pid, pidfd);
  }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
};

}  // namespace

const std::string& default_shell() {
  static const std::string shell = [] {
    const char* s = std::getenv("SHELL");
    return std::string(s ? s : "/bin/bash");
  }();
  return shell;
}

std::shared_ptr<TerminalChannel> LocalChannel(int cols, int rows, std::optional<std::string> shell,
                                              const std::string& term) {
  return std::make_shared<PosixPtyChannel>(cols, rows, shell ? *shell : default_shell(), term);
}

}  // namespace qv::term

#endif  // !_WIN32
