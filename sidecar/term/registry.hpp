// The registry of open terminal sessions (SESSIONS): registration, lookup, the orphan timer and
// teardown, the one place where a terminal session is closed. Everything here runs on the event loop;
// the closing steps that may wait run on the worker pool and are awaited (term/ssh/THREADS.md).
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/async.hpp"
#include "term/channel.hpp"

namespace qv {
class WsConn;
}

namespace qv::term {

// Part: something a session owns besides its channel (an SSH client, a jump client, a running
// forward, an SFTP client, a tunnel). close() releases it and never throws; it may wait (a join, a
// server's answer, a child's end), so teardown calls it on the worker pool.
class Part {
 public:
  virtual ~Part() = default;
  virtual void close() noexcept = 0;
};

// The orphan timer's period for every new session, in seconds.
constexpr double ORPHAN_TIMEOUT = 30.0;

struct Session {
  std::string session_id;
  std::shared_ptr<Part> client;            // the destination's SSH client; null for "local" and "telnet"
  std::shared_ptr<TerminalChannel> channel;
  std::string ws_token;
  std::string kind = "ssh";                // "ssh", "telnet" or "local"
  std::string name;                        // the log's name of the terminal (never a credential)
  std::shared_ptr<Part> jump_client;
  int fd = -1;
  int cols = 80;
  int rows = 24;
  std::shared_ptr<WsConn> ws;
  bool ws_attached = false;
  bool closed = false;
  // The readiness watch of fd (the event loop's registration of the descriptor).
  std::unique_ptr<asio::posix::stream_descriptor> reader;
  // The orphan timer while no data channel is attached.
  std::unique_ptr<asio::steady_timer> orphan_task;
  std::vector<std::shared_ptr<Part>> forwards;
  std::shared_ptr<Part> sftp;
  std::shared_ptr<Part> wg;
};

using SessionPtr = std::shared_ptr<Session>;

// register_session: stores the session under its id (a later one with the same id replaces it).
void register_session(SessionPtr s);
// get: the session, or null for an empty, absent or unregistered id.
SessionPtr get(const std::string& session_id);
// count: the number of registered sessions.
size_t count();

// How a session ended, for the close code of its data channel.
struct Ending {
  bool clean_exit = false;  // 4000
  bool ended = false;       // 4001
  bool dropped = false;     // 4002
  std::string reason;
};

// teardown: closes the session (idempotent; never throws), in this order: the readiness watch, the
// forwards, the SFTP side, the channel, the SSH client, the jump client, the tunnel; each step that
// may wait runs on the worker pool and is awaited before the next. The data channel, when attached,
// then gets one close frame: 4000 (clean_exit), else 4001 (ended), else 4002 (dropped), else 1000,
// with the first 123 characters of the reason.
awaitable<void> teardown(std::string session_id, Ending how);
// (No default argument on the coroutine itself: GCC 12 destroys such an argument twice.)
inline awaitable<void> teardown(std::string session_id) { return teardown(std::move(session_id), Ending()); }
// schedule_teardown: starts teardown as a task of its own.
void schedule_teardown(const std::string& session_id, Ending how = {});
// teardown_all: tears down every registered session at once, each as its own task (at shutdown);
// returns when the last has ended.
awaitable<void> teardown_all();
// start_orphan_timer: after `seconds`, a session that never attached is torn down (no frame sent).
void start_orphan_timer(const SessionPtr& s, double seconds = ORPHAN_TIMEOUT);

}  // namespace qv::term
