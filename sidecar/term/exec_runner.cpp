#include "term/exec_runner.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "app/errors.hpp"
#include "core/pyrules.hpp"
#include "term/dial.hpp"
#include "term/host_params.hpp"
#include "term/ssh/connection.hpp"
#include "term/ssh/hostkeys.hpp"

namespace qv::term::exec {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> g_shutdown{false};

// shutdown_fd: an eventfd that becomes readable when the pool ends with the program (-1 when none
// could be made: runs then see the end at their deadline only).
int shutdown_fd() {
  static int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return fd;
}

void signal_fd(int fd) {
  uint64_t one = 1;
  if (fd >= 0) {
    [[maybe_unused]] ssize_t r = ::write(fd, &one, sizeof one);
  }
}

void clear_fd(int fd) {
  uint64_t v;
  if (fd >= 0) {
    [[maybe_unused]] ssize_t r = ::read(fd, &v, sizeof v);
  }
}

// sleep_until: sleeps until channel_fd (unless -1), the cancellation or the program's end is
// readable, or until `until`.
void sleep_until(int channel_fd, const Cancel& cancel, std::chrono::steady_clock::time_point until) {
  pollfd fds[3] = {{channel_fd, POLLIN, 0}, {cancel.fd(), POLLIN, 0}, {shutdown_fd(), POLLIN, 0}};
  auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
  if (left <= 0) return;
  ::poll(fds, 3, int(std::min<long long>(left, INT32_MAX)));  // a negative fd is skipped
}

// Pool: the runner's own threads, started on first use and joined when the program ends (every run
// is told to stop first, so the join is bounded by the connect time-outs).
class Pool {
 public:
  ~Pool() {
    g_shutdown = true;
    signal_fd(shutdown_fd());
    {
      std::lock_guard lk(m_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void submit(std::function<void()> fn) {
    std::lock_guard lk(m_);
    if (threads_.empty()) {
      for (int i = 0; i < MAX_PARALLELISM; ++i) threads_.emplace_back([this, i] { work(i); });
    }
    q_.push_back(std::move(fn));
    cv_.notify_one();
  }

 private:
  void work(int i) {
    std::string name = "quorvane-exec" + std::to_string(i);
    ::pthread_setname_np(::pthread_self(), name.c_str());
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lk(m_);
        cv_.wait(lk, [&] { return stop_ || !q_.empty(); });
        if (q_.empty()) return;
        fn = std::move(q_.front());
        q_.pop_front();
      }
      try {
        fn();
      } catch (...) {
      }
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  std::vector<std::thread> threads_;
  bool stop_ = false;
};

Pool& pool() {
  static Pool p;
  return p;
}

// drain: one read of up to READ_SIZE bytes of one stream, kept up to MAX_OUTPUT; true when any
// byte was read (kept or dropped).
template <class Read>
bool drain(bool ready, Read read, std::string& kept) {
  if (!ready) return false;
  std::string got;
  try {
    got = read();
  } catch (const ChannelTimeout&) {
    return false;
  } catch (const SshError&) {
    return false;
  } catch (const std::system_error&) {
    return false;
  }
  if (got.empty()) return false;
  if (kept.size() < MAX_OUTPUT) kept.append(got, 0, std::min(got.size(), MAX_OUTPUT - kept.size()));
  return true;
}

}  // namespace

bool shutting_down() { return g_shutdown; }

Cancel::Cancel() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

Cancel::~Cancel() { ::close(fd_); }

void Cancel::cancel() {
  set_ = true;
  signal_fd(fd_);
}

void submit(std::function<void()> fn) { pool().submit(std::move(fn)); }

ExecResult run_command(SshConnection& conn, const std::string& command, const Cancel& cancel,
                       std::chrono::milliseconds limit) {
  std::shared_ptr<SshChannel> ch;
  try {
    ch = conn.open_exec(command, CONNECT_TIMEOUT);
  } catch (const SshError& e) {
    throw ExecError(e.kind == SshError::Kind::Request ? "exec_failed" : "unreachable");
  } catch (const std::system_error&) {
    throw ExecError("unreachable");
  }
  ch->setblocking(false);
  auto deadline = Clock::now() + limit;
  std::string out, err;
  std::optional<Clock::time_point> ended_at;
  for (;;) {
    // Once the output ended or the transport went, the channel's descriptor stays readable: it is
    // no longer cleared nor waited on. Before that, it is cleared before the buffers are drained:
    // what arrives later sets it again and ends the next sleep.
    bool settled = ch->at_eof() || ch->transport_lost();
    if (!settled) clear_fd(ch->fileno());
    bool moved = drain(ch->recv_ready(), [&] { return ch->recv(READ_SIZE); }, out);
    moved |= drain(ch->recv_stderr_ready(), [&] { return ch->recv_stderr(READ_SIZE); }, err);
    bool waiting = ch->recv_ready() || ch->recv_stderr_ready();
    // The run ends with its exit status once every byte before it was read (the end of the output
    // comes after the status, once the connection's thread has moved the last bytes).
    if (!waiting && ch->exit_status_ready() && ch->at_eof()) break;
    // The output ended (or the transport went) without an exit status, e.g. a command killed by a
    // signal, or a status came without the end of the output: the rest is awaited briefly, then
    // the row ends with what it has.
    if (!waiting && (settled || ch->exit_status_ready())) {
      auto now = Clock::now();
      if (!ended_at) ended_at = now;
      else if (now - *ended_at >= EXIT_GRACE) break;
    }
    if (cancel.cancelled() || g_shutdown) {
      ch->close();
      throw ExecError("canceled");
    }
    if (Clock::now() > deadline) {
      ch->close();
      throw ExecError("exec_timeout");
    }
    if (!moved)
      sleep_until(settled ? -1 : ch->fileno(), cancel, ended_at ? std::min(deadline, *ended_at + EXIT_GRACE) : deadline);
  }
  ExecResult r;
  r.exit_code = ch->recv_exit_status();
  ch->close();
  r.out = decode_utf8_lossy(out);
  r.err = decode_utf8_lossy(err);
  return r;
}

namespace {

// dialled: the direct connection to the destination; a failure as its reason.
std::shared_ptr<SshConnection> dialled(const DialRoute& route) {
  try {
    // Keys not already trusted are refused, and nothing is saved.
    return dial(route, std::make_shared<ScopedAcceptPolicy>()).conn;
  } catch (const DialFailed& f) {
    try {
      std::rethrow_exception(f.cause);
    } catch (const HostKeyUnknown&) {
      throw ExecError("host_key_unknown");
    } catch (const HostKeyMismatch&) {
      throw ExecError("host_key_mismatch");
    } catch (const SshError& e) {
      throw ExecError(e.kind == SshError::Kind::Auth ? "auth_failed" : "unreachable");
    } catch (const std::system_error&) {
      throw ExecError("unreachable");
    }
  }
}

}  // namespace

ExecResult exec_blocking(const Host& host, const std::string& command, const Cancel& cancel) {
  if (hosts::host_protocol(host) == "telnet") throw ExecError("telnet_unsupported");
  try {
    check_ways(host, Ways{});
  } catch (const WayRefused& e) {
    throw ExecError(e.kind == WayRefused::Kind::Tunnel ? "wg_unsupported" : "jump_unsupported");
  } catch (const hosts::HostLookupError&) {
    throw ExecError("exec_failed");  // a stale jump reference
  }
  DialRoute route;
  route.dest.params = hosts::conn_params(host);
  const hosts::ConnParams& p = route.dest.params;
  if (p.address.empty()) throw ExecError("host_not_found");
  if (p.pkey_pem) {
    try {
      route.dest.key = load_pkey(*p.pkey_pem, std::nullopt);
    } catch (const std::exception&) {
      throw ExecError("exec_failed");
    }
  }
  route.dest.password = p.saved_password;
  if (!route.dest.key && !route.dest.password) throw ExecError("needs_credentials");
  // A host whose job was cancelled while it waited for a thread is not dialled.
  if (cancel.cancelled() || g_shutdown) throw ExecError("canceled");
  std::shared_ptr<SshConnection> conn = dialled(route);
  struct Closer {
    std::shared_ptr<SshConnection>& c;
    ~Closer() {
      try {
        c->close();
      } catch (...) {
      }
    }
  } closer{conn};
  return run_command(*conn, command, cancel);
}

OneResult run_one(const ojson& host_id, const std::string& command) {
  OneResult r;
  try {
    std::optional<Host> host;
    try {
      host = hosts::resolve_host(host_id);
    } catch (const std::exception&) {
      r.reason = "host_not_found";
      return r;
    }
    Cancel never;
    ExecResult e = exec_blocking(*host, command, never);
    r.exit_code = e.exit_code;
    r.out = std::move(e.out);
    r.err = std::move(e.err);
  } catch (const ExecError& e) {
    r.reason = e.reason;
  } catch (...) {
    r.reason = "exec_failed";
  }
  return r;
}

}  // namespace qv::term::exec
