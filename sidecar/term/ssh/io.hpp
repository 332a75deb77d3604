// The SSH layer's private part: the state a connection's I/O thread shares with the threads that
// use it, the request queue, and the pieces the layer's files share. Included by term/ssh/*.cpp only.
//
// Threads: the I/O thread (SshConnection::Impl::io) is the only thread that calls libssh for its
// session. Users post an Op (a queue under Impl::mu plus the wake-up eventfd wake_fd) and wait for
// its promise; channel data moves through ChannelState buffers under ChannelState::m.
#pragma once
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "term/ssh/connection.hpp"
#include "term/ssh/sftp.hpp"

namespace qv::term {

using Clock = std::chrono::steady_clock;

constexpr size_t IN_LIMIT = 256 * 1024;   // per-channel buffered output before the window closes
constexpr size_t OUT_LIMIT = 256 * 1024;  // per-channel queued input
constexpr size_t CHUNK = 64 * 1024;       // largest read or write per channel and step

// OPS_RECHECK: while requests are in flight the loop steps them at least this often. libssh gives
// no notice when a request's reply has been read by another call, only the session's descriptor.
constexpr std::chrono::milliseconds OPS_RECHECK{50};

// libssh_init: initialises libssh once per process.
void libssh_init();

// BridgeConnect: the connect of a bridged socket in progress (an incoming channel of a remote
// forward and its local target). I/O thread only.
struct BridgeConnect {
  std::vector<std::pair<sockaddr_storage, socklen_t>> targets;  // tried in order
  size_t next = 0;
  int fd = -1;  // the attempt in progress
  Clock::time_point deadline;
  std::chrono::milliseconds stall_limit{0};
};

// ChannelState: one channel's state, shared between the I/O thread and the channel's users.
struct ChannelState {
  std::weak_ptr<SshConnection::Impl> conn;
  // Guarded by m:
  mutable std::mutex m;
  mutable std::condition_variable cv;
  std::string in, err, out;
  bool eof = false;           // remote end of output seen (after the buffers were filled)
  bool lost = false;          // the transport is gone
  bool closed = false;        // closed by us
  bool want_eof = false;      // shutdown_write asked
  bool exit_ready = false;
  int exit_status = -1;
  bool peer_closed = false;   // the peer closed the channel
  bool combine_stderr = false;
  bool paused = false;        // the I/O thread stopped reading because the buffer is full
  int efd = -1;
  std::optional<double> timeout;  // none: blocking without limit
  std::vector<std::pair<int, int>> pending_resize;

  // I/O thread only:
  SshConnection::Impl* io = nullptr;  // for the libssh callbacks, which run on the I/O thread
  ssh_channel ch = nullptr;
  ssh_channel_callbacks_struct cbs{};
  bool eof_sent = false;
  bool awaits_exit = false;   // a shell or command: its end waits for the exit status or the close
  // Bridged to a socket (a jump host's tunnel, a forwarded connection): the I/O thread moves bytes
  // both ways. The channel has no user and no descriptor of its own.
  int bridge_fd = -1;
  short bridge_events = 0;     // what the loop watches bridge_fd for
  bool bridge_rd_eof = false;  // the socket ended its data
  std::string to_fd, to_ch;
  uint64_t forward = 0;        // the forward the connection belongs to (0: a tunnel)
  // A write to the socket that makes no progress this long ends the connection (zero: no limit).
  std::chrono::milliseconds stall_limit{0};
  Clock::time_point stalled_since;
  std::unique_ptr<BridgeConnect> connecting;  // the socket is still being connected

  void signal_locked() {
    if (efd >= 0) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t r = ::write(efd, &one, sizeof one);
    }
    cv.notify_all();
  }
  void clear_signal_locked() {
    if (efd >= 0) {
      uint64_t v;
      [[maybe_unused]] ssize_t r = ::read(efd, &v, sizeof v);
    }
  }
  bool readable_locked() const { return !in.empty() || eof || lost || closed; }
};

// An operation run on the I/O thread; step returns true once it is finished (successfully or not).
struct Op {
  virtual ~Op() = default;
  virtual bool step(SshConnection::Impl& c) = 0;
  virtual void fail(std::exception_ptr e) = 0;
  // end: runs on the I/O thread once the operation is over, whatever its outcome, while the
  // session still exists (releases what the steps created).
  virtual void end(SshConnection::Impl&) {}
  bool global = false;  // a global request: one at a time
  Clock::time_point deadline = Clock::time_point::max();
};

// free_channel: hands a channel back to libssh. libssh keeps a channel the peer has not closed
// yet and still runs its callbacks when the close arrives, so they are detached first: the
// state they point at may be gone by then.
inline void free_channel(ssh_channel ch, ChannelState& st) {
  ssh_remove_channel_callbacks(ch, &st.cbs);
  ssh_channel_free(ch);
}


struct SshConnection::Impl : std::enable_shared_from_this<SshConnection::Impl> {
  ssh_session s = nullptr;
  ssh_event ev = nullptr;
  int wake_fd = -1;
  int sock = -1;  // the session's socket; closed at shutdown unless libssh closed it first
  std::thread io;
  std::thread::id io_id;
  std::atomic<bool> stopping{false};
  std::atomic<bool> lost{false};
  std::atomic<bool> finished{false};
  SshKey server_key;
  std::chrono::milliseconds keepalive{15000};
  Clock::time_point next_keepalive;

  std::mutex mu;  // guards incoming, forward_handler, dispatch queue
  std::deque<std::unique_ptr<Op>> incoming;
  std::list<std::unique_ptr<Op>> ops;                       // I/O thread only
  std::vector<std::shared_ptr<ChannelState>> channels;      // I/O thread only
  bool accept_forwards = false;                             // I/O thread only
  // activity: a libssh callback ran (data, end, window, exit status): some channel may have
  // something to move that no descriptor will announce. I/O thread only.
  bool activity = false;
  // socket_bytes: what libssh has read from and written to the session's socket (libssh counts
  // into it; read on the I/O thread).
  ssh_counter_struct socket_bytes{};

  // Forwards bridged by the I/O thread (I/O thread only), named by ids from next_forward.
  struct Listener {
    uint64_t id;
    int fd;
    std::string host;
    int port;
    std::chrono::milliseconds open_timeout;
  };
  struct Route {
    uint64_t id;
    std::vector<std::pair<sockaddr_storage, socklen_t>> targets;
    std::chrono::milliseconds timeout;
  };
  std::vector<Listener> listeners;
  std::map<int, Route> routes;  // by server-side port
  std::atomic<uint64_t> next_forward{1};

  // The SFTP clients opened on this connection and not closed yet (I/O thread only). Their libssh
  // state lives inside the session: a client that could not close it (the transport was gone) leaves
  // it here, and the end of the connection frees it before the session.
  std::vector<std::shared_ptr<SftpClient::Impl>> sftp_clients;

  ForwardHandler forward_handler;
  std::deque<std::function<void()>> dispatch_q;
  std::condition_variable dispatch_cv;
  std::thread dispatcher;
  bool dispatcher_started = false;

  ~Impl() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wake_fd, &one, sizeof one);
  }

  void post(std::unique_ptr<Op> op) {
    {
      std::lock_guard lk(mu);
      if (finished) {
        op->fail(std::make_exception_ptr(SshError(lost ? SshError::Kind::Lost : SshError::Kind::Closed,
                                                  lost ? "transport lost" : "connection closed")));
        return;
      }
      incoming.push_back(std::move(op));
    }
    wake();
  }

  // make_state: the shared state of a new libssh channel, with its callbacks set at once so that
  // an exit status arriving together with the open's reply is not missed.
  std::shared_ptr<ChannelState> make_state(ssh_channel ch, bool combine_stderr) {
    auto st = std::make_shared<ChannelState>();
    st->conn = weak_from_this();
    st->ch = ch;
    st->combine_stderr = combine_stderr;
    st->efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (st->efd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    st->io = this;
    st->cbs.userdata = st.get();
    st->cbs.channel_exit_status_function = [](ssh_session, ssh_channel, int status, void* ud) {
      auto* cs = static_cast<ChannelState*>(ud);
      cs->io->activity = true;
      std::lock_guard lk(cs->m);
      cs->exit_ready = true;
      cs->exit_status = status;
    };
    st->cbs.channel_close_function = [](ssh_session, ssh_channel, void* ud) {
      auto* cs = static_cast<ChannelState*>(ud);
      cs->io->activity = true;
      std::lock_guard lk(cs->m);
      cs->peer_closed = true;
    };
    // Data stays in libssh's buffer (nothing is consumed here); the loop reads it.
    st->cbs.channel_data_function = [](ssh_session, ssh_channel, void*, uint32_t, int, void* ud) {
      static_cast<ChannelState*>(ud)->io->activity = true;
      return 0;
    };
    st->cbs.channel_eof_function = [](ssh_session, ssh_channel, void* ud) {
      static_cast<ChannelState*>(ud)->io->activity = true;
    };
    st->cbs.channel_write_wontblock_function = [](ssh_session, ssh_channel, uint32_t, void* ud) {
      static_cast<ChannelState*>(ud)->io->activity = true;
      return 0;
    };
    ssh_callbacks_init(&st->cbs);
    ssh_set_channel_callbacks(ch, &st->cbs);
    return st;
  }

  std::shared_ptr<ChannelState> adopt(ssh_channel ch, bool combine_stderr) {
    auto st = make_state(ch, combine_stderr);
    channels.push_back(st);
    return st;
  }

  void run();
  void loop();
  // wait_ms: how long the loop may sleep before something needs it (a deadline, a request).
  int wait_ms() const;
  void service_channel(ChannelState& st);
  void mark_all_lost();
  void shutdown_io();
  void accept_forwarded();
  void release_bridge(ChannelState& st);
  void release_channel(ChannelState& st);
  void start_dispatcher_locked();

  // The bridge (term/ssh/bridge.cpp).
  // bridge: from now on the I/O thread moves the channel's bytes to and from fd (owned from here).
  void bridge(ChannelState& st, int fd, uint64_t forward, std::chrono::milliseconds stall_limit);
  void service_bridge(ChannelState& st);
  void watch_bridge(ChannelState& st, short events);
  // accept_local: accepts what the local forwards' listeners hold, each into a channel open.
  void accept_local();
  // route_incoming: bridges an incoming forwarded channel on server_port to its forward's target;
  // false when no forward routes that port.
  bool route_incoming(const std::shared_ptr<ChannelState>& st, int server_port);
  // step_connect: advances a bridged socket's connect.
  void step_connect(ChannelState& st);
  // forward_live: whether the forward still runs.
  bool forward_live(uint64_t id) const;
  // stop_forward: closes the forward's listener or route and every connection of it.
  void stop_forward(uint64_t id);
  // close_listeners: closes every listener (the end of the connection).
  void close_listeners();

  // The SFTP clients (term/ssh/sftp.cpp).
  // release_sftp: frees the libssh state of every SFTP client still open (open directories, then
  // the SFTP session), while the session still exists; the clients then report themselves closed.
  void release_sftp();
};

// A request with a typed result, run in steps on the I/O thread.
template <class R>
struct FnOp : Op {
  std::function<std::optional<R>(SshConnection::Impl&)> fn;  // none: call again later
  std::function<void(SshConnection::Impl&)> cleanup;
  std::promise<R> p;
  void end(SshConnection::Impl& c) override {
    if (cleanup) cleanup(c);
  }
  bool step(SshConnection::Impl& c) override {
    try {
      auto r = fn(c);
      if (!r) {
        if (Clock::now() >= deadline) throw SshError(SshError::Kind::Timeout, "request timed out");
        return false;
      }
      p.set_value(std::move(*r));
    } catch (...) {
      p.set_exception(std::current_exception());
    }
    return true;
  }
  void fail(std::exception_ptr e) override { p.set_exception(e); }
};

template <class R>
R call_io(const std::shared_ptr<SshConnection::Impl>& c, std::function<std::optional<R>(SshConnection::Impl&)> fn,
          std::chrono::milliseconds timeout, bool global = false,
          std::function<void(SshConnection::Impl&)> cleanup = {}) {
  auto op = std::make_unique<FnOp<R>>();
  op->fn = std::move(fn);
  op->cleanup = std::move(cleanup);
  op->global = global;
  op->deadline = Clock::now() + timeout;
  auto fut = op->p.get_future();
  if (std::this_thread::get_id() == c->io_id) throw std::logic_error("SSH request made on the connection's own thread");
  c->post(std::move(op));
  // The I/O thread always settles the promise (result, time-out, loss or close).
  return fut.get();
}

// ssh_err: the session's last error text.
std::string ssh_err(ssh_session s);

// connect_session: dials (or takes o.sock), negotiates, checks the host key and signs in, on the I/O
// thread in blocking mode; leaves the session non-blocking. Throws what SshConnection::connect tells.
void connect_session(SshConnection::Impl& c, const ConnectOptions& o);

// ChannelRequest: what kind of channel to open, and its requests.
struct ChannelRequest {
  enum Kind { Shell, Exec, Direct } kind = Shell;
  std::string term, command, host, orig_host;
  int cols = 80, rows = 24, port = 0, orig_port = 0;
};

// ChannelOpen: a channel opened in steps on the I/O thread: open, then the requests of its kind.
struct ChannelOpen {
  explicit ChannelOpen(ChannelRequest req) : req(std::move(req)) {}
  ~ChannelOpen();
  ChannelOpen(const ChannelOpen&) = delete;
  // step: the channel's state once it is open, handed to the caller (who adds it to the
  // connection's channels); none while the server has not answered; throws SshError on refusal.
  std::shared_ptr<ChannelState> step(SshConnection::Impl& c);
  // abandon: releases a channel that was never handed out (I/O thread, session alive).
  void abandon();

  ChannelRequest req;
  std::shared_ptr<ChannelState> st;  // owns the libssh channel until handed out
  ssh_channel ch = nullptr;
  int stage = 0;
};

// open_channel: opens a channel through the I/O thread within timeout. With bridge_fd the channel is
// bridged to that socket before its first byte is read (the connection then owns the socket).
std::shared_ptr<ChannelState> open_channel(const std::shared_ptr<SshConnection::Impl>& impl, ChannelRequest req,
                                           std::chrono::milliseconds timeout, int bridge_fd = -1);

// wake_conn: wakes the I/O thread of the channel's connection, if it still exists.
void wake_conn(ChannelState& st);

}  // namespace qv::term
