// Helpers for the desktop program's tests: minisign keys, the update-server double, a virtual
// display and the program itself with its output collected.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/files.hpp"
#include "core/random.hpp"
#include "harness/paths.hpp"
#include "harness/sidecar.hpp"

namespace qvdesk {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Outside programs are run for a test and kept alive for as long as an object lives. Proc starts a
// child in its own process group and gathers its output on two threads; Display and UpdateServer
// each own a Proc and return from their constructors only after the child has printed a ready
// line, or throw. Closing and killing happen in the destructors. The minisign helpers run to their
// end through sh, and slurp gives empty text for a file it cannot read, so a missing file looks
// like an empty one.
inline std::string slurp(const fs::path& p) { return qv::read_file(p).value_or(""); }

inline void write_text(const fs::path& p, const std::string& s, bool exec = false) {
  fs::create_directories(p.parent_path());
  // The unnamed stream is closed at the end of this statement, so the content is written out
  // before the mode changes or the caller goes on.
  std::ofstream(p, std::ios::binary) << s;
  // Replaces the whole mode, giving 0750: all for the owner, read and execute for the group,
  // nothing for others.
  if (exec) fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// sh: runs a shell command line; its exit status.
inline int sh(const std::string& cmd) {
  int st = std::system(cmd.c_str());
  // A shell killed by a signal has no exit status and gives -1, as does a failed call of system. A
  // command the shell cannot find gives 127.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Proc: a child with its standard output and error collected by reader threads; killed at the end.
class Proc {
 public:
  Proc(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env_add,
       bool pipe_stdin = false) {
    int out[2], err[2], in[2] = {-1, -1};
    // Close-on-exec leaves the child only the copies made by dup2 as 0, 1 and 2. Otherwise it
    // would inherit the write end of its own standard input and never see end of file there after
    // close_stdin.
    if (::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC) || (pipe_stdin && ::pipe2(in, O_CLOEXEC)))
      throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    if (pipe_stdin) posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Group 0 makes the child the leader of a new group whose id is its pid, so a signal to -pid_
    // also reaches the processes it starts in that group.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    std::vector<std::string> envs = qvtest::environ_with(env_add);
    // These arrays point into the strings of envs and args, so neither vector may change before
    // the spawn. args is a copy because argv is const and the call takes char*.
    std::vector<char*> ev, av;
    for (auto& s : envs) ev.push_back(s.data());
    ev.push_back(nullptr);
    std::vector<std::string> args = argv;
    for (auto& s : args) av.push_back(s.data());
    av.push_back(nullptr);
    int rc = posix_spawnp(&pid_, av[0], &fa, &attr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    ::close(err[1]);
    if (pipe_stdin) {
      ::close(in[0]);
      stdin_ = in[1];
    }
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    // Each stream has its own reader, so a child filling one pipe cannot stall while the other is
    // read. A reader ends only when all write ends are closed, which is why the parent gave up
    // out[1] and err[1] first.
    readers_.emplace_back([this, fd = out[0]] { pump(fd, out_); });
    readers_.emplace_back([this, fd = err[0]] { pump(fd, err_); });
  }
  ~Proc() {
    if (stdin_ >= 0) ::close(stdin_);
    // Once the child has been reaped, its pid may belong to another process, so signals are sent
    // only while no status is known.
    if (!status_) {
      ::kill(-pid_, SIGTERM);
      if (!wait_exit(10s)) {
        ::kill(-pid_, SIGKILL);
        wait_exit(5s);
      }
    }
    // join returns once no process holds the child's output open, so the group is ended first. The
    // readers use mu_ and the strings, which must outlive them.
    for (auto& t : readers_) t.join();
  }
  pid_t pid() const { return pid_; }
  std::string out() {
    std::lock_guard lk(mu_);
    return out_;
  }
  std::string err() {
    std::lock_guard lk(mu_);
    return err_;
  }
  // wait_out: waits until standard output holds text; true when it did within the time.
  bool wait_out(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    // The search covers all output so far, so text that came earlier or in two reads is found. A
    // child that exits without printing it is not noticed, and the full timeout passes.
    return cv_.wait_for(lk, timeout, [&] { return out_.find(text) != std::string::npos; });
  }
  // last_line_with: the last output line that begins with prefix (without it).
  std::string last_line_with(const std::string& prefix) {
    std::lock_guard lk(mu_);
    std::string found;
    std::istringstream in(out_);
    for (std::string line; std::getline(in, line);)
      if (line.rfind(prefix, 0) == 0) found = line.substr(prefix.size());
    return found;
  }
  // Gives the exit code, the negated signal number for a killed child (-9 for SIGKILL), or nothing
  // on timeout. The status is kept because a child can be reaped only once, and the loop looks at
  // least once even with a timeout of 0.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    auto end = std::chrono::steady_clock::now() + timeout;
    do {
      int st;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
        return status_;
      }
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < end);
    return std::nullopt;
  }
  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    // Forgetting the number keeps the destructor from closing a descriptor that has been reused
    // since.
    stdin_ = -1;
  }

 private:
  void pump(int fd, std::string& into) {
    char buf[4096];
    for (;;) {
      // The blocking read is done without the lock, so out and wait_out are not held up by a
      // silent child. End of file and errors both end the loop.
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard lk(mu_);
      into.append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
    ::close(fd);
  }
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::optional<int> status_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  std::vector<std::thread> readers_;
};

// Display: a virtual X display for the test, started through xvfb-run (with a retry on a taken
// display number); ends when the object goes.
class Display {
 public:
  Display() {
    std::mt19937 rng(std::random_device{}());
    for (int attempt = 0; attempt < 4 && name_.empty(); ++attempt) {
      // Picks a start between 200 and 3199, so that test runs side by side seldom try the same
      // display; -a then lets xvfb-run move on to a free number.
      int n = 200 + static_cast<int>(rng() % 3000);
      // The inner shell prints the display name and authority file, then becomes a cat that lives
      // until its standard input closes. That pipe is what keeps the display up.
      proc_ = std::make_unique<Proc>(
          std::vector<std::string>{"xvfb-run", "-a", "-n", std::to_string(n), "-s", "-screen 0 1400x900x24 -nolisten tcp",
                                   "sh", "-c", "echo \"QV-DISPLAY $DISPLAY $XAUTHORITY\"; exec cat >/dev/null"},
          std::map<std::string, std::string>{}, true);
      if (proc_->wait_out("QV-DISPLAY ", 20s)) {
        std::istringstream in(proc_->last_line_with("QV-DISPLAY "));
        in >> name_ >> xauth_;
      } else {
        // Destroying the failed child stops its whole group before the next attempt.
        proc_.reset();
      }
    }
    if (name_.empty()) throw std::runtime_error("no virtual display");
  }
  ~Display() {
    if (proc_) {
      // End of input lets cat finish and xvfb-run shut its X server down in order. If that takes
      // over 10 seconds, the Proc destructor sends signals.
      proc_->close_stdin();
      proc_->wait_exit(10s);
    }
  }
  std::map<std::string, std::string> env() const { return {{"DISPLAY", name_}, {"XAUTHORITY", xauth_}}; }
  // screenshot: the whole screen as a PNG.
  bool screenshot(const fs::path& png) const {
    fs::create_directories(png.parent_path());
    // The path stands in single quotes on a shell line, so it must not contain one itself.
    return sh("DISPLAY=" + name_ + " XAUTHORITY=" + xauth_ + " import -window root '" + png.string() + "'") == 0;
  }

 private:
  std::unique_ptr<Proc> proc_;
  std::string name_, xauth_;
};

// Keys: a minisign key pair made with Debian's minisign in dir.
struct Keys {
  fs::path pub, sec;
  // Encodes the whole public key file, with its comment line, and not just the key line.
  std::string pub_b64() const { return qv::base64_encode(slurp(pub)); }
};

inline Keys make_keys(const fs::path& dir, const std::string& name) {
  Keys k{dir / (name + ".pub"), dir / (name + ".key")};
  // -W makes a key without a password, so signing never stops at a prompt; -f overwrites an
  // earlier pair of the same name.
  if (sh("minisign -G -W -f -p '" + k.pub.string() + "' -s '" + k.sec.string() + "' >/dev/null 2>&1") != 0)
    throw std::runtime_error("minisign -G failed");
  return k;
}

// sign: the signature file text for file (prehashed, or legacy when asked).
inline std::string sign(const Keys& k, const fs::path& file, bool legacy = false,
                        const std::string& trusted = "timestamp:1 file:update.tar.gz") {
  fs::path sig = file.string() + ".minisig";
  // The trusted comment given by -t is covered by the signature, so a test needing another one has
  // to sign again and cannot edit the text afterwards.
  std::string cmd = "minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + k.sec.string() + "' -x '" +
                    sig.string() + "' -t '" + trusted + "' -m '" + file.string() + "' >/dev/null 2>&1";
  if (sh(cmd) != 0) throw std::runtime_error("minisign -S failed");
  return slurp(sig);
}

// UpdateServer: the update-server double with a config file the test rewrites.
class UpdateServer {
 public:
  // A config without an update is written before the server starts, since its path is the server's
  // only argument.
  explicit UpdateServer(const fs::path& dir) : cfg_(dir / "update-server.json"), log_(dir / "update-server.log") {
    set(nullptr, {});
    proc_ = std::make_unique<Proc>(
        std::vector<std::string>{"python3", harness::source_dir() + "/tests/doubles/update_server.py",
                                 cfg_.string()},
        std::map<std::string, std::string>{});
    if (!proc_->wait_out("\n", 20s)) throw std::runtime_error("update server did not start");
    // The port is taken from the server's own output; without a PORT line, stoi throws and the
    // constructor fails.
    port_ = std::stoi(proc_->last_line_with("PORT "));
  }
  void set(const nlohmann::json& update, const std::map<std::string, std::string>& files) {
    nlohmann::json cfg{{"update", update}, {"files", files}, {"log", log_.string()}};
    write_text(cfg_.string() + ".tmp", cfg.dump());
    // The rename swaps the file in one step, so a server reading at that moment gets the old
    // config or the new one, never half of one.
    fs::rename(cfg_.string() + ".tmp", cfg_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string requests() const { return fs::exists(log_) ? slurp(log_) : ""; }

 private:
  fs::path cfg_, log_;
  std::unique_ptr<Proc> proc_;
  int port_ = 0;
};

}  // namespace qvdesk
