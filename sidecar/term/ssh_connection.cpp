/*
 * Runs SSH connections over libssh, giving each one an I/O thread that makes the libssh calls on
 * its session. Callers' requests become Op objects, queued by post() and stepped by the loop,
 * while call_io() blocks the caller on a promise. Channel bytes pass through buffers in
 * ChannelState under its mutex: the loop fills in and err and drains out. Each SFTP request is a
 * blocking step on that same thread, so other channels wait while it lasts. shutdown_io() settles
 * the requests that remain before the session is freed.
 */
#include "term/ssh_connection.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <thread>
#include <typeinfo>

#include "core/logging.hpp"
#include "core/random.hpp"
#include "term/hostkeys.hpp"

namespace qv::term {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t IN_LIMIT = 256 * 1024;   // per-channel buffered output before the window closes
constexpr size_t OUT_LIMIT = 256 * 1024;  // per-channel queued input
// Size of the stack buffer for one read, and the most one pass writes to a channel from its queue.
constexpr size_t CHUNK = 64 * 1024;
constexpr int SFTP_CHUNK = 32 * 1024;
// Reads a download keeps open at once: 8 of 32 KiB make 256 KiB under way, so its speed is not
// held to one piece per round trip.
constexpr int SFTP_IN_FLIGHT = 8;
constexpr long BLOCKING_STEP_TIMEOUT_S = 60;  // limit of one blocking SFTP request on the I/O thread

void libssh_init() {
  // Connections may be opened from several threads at once; the flag lets one of them initialise
  // the library while the others wait for it.
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// SshKey

SshKey::SshKey(ssh_key_struct* k) : k_(k, [](ssh_key_struct* p) { ssh_key_free(p); }) {}

// Builds a public key from its wire form. The type name is read from the blob itself, libssh
// parses the whole, and the parsed key is exported again for comparison with the input. Anything
// that does not survive this round trip is refused with invalid_argument.
SshKey SshKey::from_blob(const std::string& blob) {
  // The blob starts with its type name as an SSH string.
  if (blob.size() < 4) throw std::invalid_argument("bad key blob");
  // A big-endian length. Each byte goes through uint8_t first, because a signed char of 0x80 or
  // more would spread its sign bit over the result. The bytes 00 00 00 0b give 11, the length of
  // "ssh-ed25519".
  uint32_t n = (uint32_t(uint8_t(blob[0])) << 24) | (uint32_t(uint8_t(blob[1])) << 16) |
               (uint32_t(uint8_t(blob[2])) << 8) | uint8_t(blob[3]);
  // Four is taken from the size rather than added to n, since a huge n plus four would wrap round
  // to a small number and pass. The earlier size check keeps the subtraction from going below
  // zero.
  if (n == 0 || n > blob.size() - 4) throw std::invalid_argument("bad key blob");
  std::string type = blob.substr(4, n);
  enum ssh_keytypes_e t = ssh_key_type_from_name(type.c_str());
  if (t == SSH_KEYTYPE_UNKNOWN || t == SSH_KEYTYPE_DSS) throw std::invalid_argument("unsupported key type");
  ssh_key k = nullptr;
  std::string b64 = base64_encode(blob);
  if (ssh_pki_import_pubkey_base64(b64.c_str(), t, &k) != SSH_OK || !k) throw std::invalid_argument("bad key blob");
  SshKey key(k);
  // Extra bytes after the key, or another encoding of the same key, would parse but export
  // differently. Refusing them means that equal keys have equal blobs, which the host-key
  // comparison relies on.
  if (key.type_name() != type || key.public_blob() != blob) throw std::invalid_argument("bad key blob");
  return key;
}

// The name as it stands in the key's blob, or empty without a key. ECDSA keys are asked for their
// own name because it includes the curve, as in "ecdsa-sha2-nistp256".
std::string SshKey::type_name() const {
  if (!k_) return {};
  enum ssh_keytypes_e t = ssh_key_type(k_.get());
  if (t == SSH_KEYTYPE_ECDSA_P256 || t == SSH_KEYTYPE_ECDSA_P384 || t == SSH_KEYTYPE_ECDSA_P521) {
    const char* n = ssh_pki_key_ecdsa_name(k_.get());
    return n ? n : "";
  }
  const char* n = ssh_key_type_to_char(t);
  return n ? n : "";
}

std::string SshKey::public_blob() const {
  if (!k_) return {};
  char* b64 = nullptr;
  // The export gives base64 text, so it is decoded back to the raw bytes that from_blob() takes.
  if (ssh_pki_export_pubkey_base64(k_.get(), &b64) != SSH_OK || !b64) throw std::runtime_error("cannot export key");
  std::string out;
  bool ok = base64_decode(b64, out);
  // Freed before the result is looked at, so a failed decode does not leak the text.
  ssh_string_free_char(b64);
  if (!ok) throw std::runtime_error("cannot export key");
  return out;
}

bool SshKey::is_private() const { return k_ && ssh_key_is_private(k_.get()); }

bool SshKey::operator==(const SshKey& o) const {
  // Two objects without a key are equal; one without a key never equals one that has it.
  if (!k_ || !o.k_) return k_ == o.k_;
  // Comparing public halves makes a private key equal to its own public key.
  return ssh_key_cmp(k_.get(), o.k_.get(), SSH_KEY_CMP_PUBLIC) == 0;
}

// ---------------------------------------------------------------------------------------------
// Channel state shared between the I/O thread and the channel's users.

struct ChannelState {
  // Weak, because the connection lists its channels: a strong pointer back would form a ring that
  // keeps both alive.
  std::weak_ptr<SshConnection::Impl> conn;
  // Guarded by m:
  mutable std::mutex m;
  // Readers waiting for data and senders waiting for room share this variable, so it is notified
  // with notify_all and each waiter tests its own condition.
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
  // An eventfd that callers poll for readability; -1 once the channel is closed or when it is
  // bridged to a socket.
  int efd = -1;
  std::optional<double> timeout;  // none: blocking without limit
  // Sizes wait here as columns and rows until the I/O thread sends them, as callers do not call
  // libssh themselves.
  std::vector<std::pair<int, int>> pending_resize;

  // I/O thread only:
  ssh_channel ch = nullptr;
  // libssh keeps a pointer to this structure, so the state must outlive the registration;
  // free_channel() removes it first.
  ssh_channel_callbacks_struct cbs{};
  bool eof_sent = false;
  bool awaits_exit = false;   // a shell or command: its end waits for the exit status or the close
  // Bridged to a socket (jump host): the I/O thread moves bytes both ways.
  int bridge_fd = -1;
  bool bridge_in_event = false;
  bool bridge_rd_eof = false;
  bool bridge_wr_shut = false;
  // Bytes taken from one side that the other has not accepted yet. Each is refilled only when
  // empty, so neither holds more than one chunk.
  std::string to_fd, to_ch;

  void signal_locked() {
    if (efd >= 0) {
      // The eventfd adds up its writes, so several signals before a poll show as one readable
      // state.
      uint64_t one = 1;
      [[maybe_unused]] ssize_t r = ::write(efd, &one, sizeof one);
    }
    cv.notify_all();
  }
  void clear_signal_locked() {
    if (efd >= 0) {
      uint64_t v;
      // One read sets the counter to zero, however many signals were added. Callers must first
      // make sure that nothing is left to read, or a poller would miss it.
      [[maybe_unused]] ssize_t r = ::read(efd, &v, sizeof v);
    }
  }
  // The end states count as readable too, so that a waiting reader wakes and learns how the stream
  // ended.
  bool readable_locked() const { return !in.empty() || eof || lost || closed; }
};

// ---------------------------------------------------------------------------------------------
// Connection internals

namespace {

// An operation run on the I/O thread; step returns true once it is finished (successfully or not).
struct Op {
  virtual ~Op() = default;
  virtual bool step(SshConnection::Impl& c) = 0;
  // Settles the operation without another step, for use when the connection ends first.
  virtual void fail(std::exception_ptr e) = 0;
  // end: runs on the I/O thread once the operation is over, whatever its outcome, while the
  // session still exists (releases what the steps created).
  virtual void end(SshConnection::Impl&) {}
  bool global = false;  // a global request: one at a time
  // Tested by the operation's own step, so it has no effect on a step that is still busy inside
  // libssh.
  Clock::time_point deadline = Clock::time_point::max();
};

// free_channel: hands a channel back to libssh. libssh keeps a channel the peer has not closed
// yet and still runs its callbacks when the close arrives, so they are detached first: the
// state they point at may be gone by then.
void free_channel(ssh_channel ch, ChannelState& st) {
  ssh_remove_channel_callbacks(ch, &st.cbs);
  ssh_channel_free(ch);
}

}  // namespace

// Everything the threads share. The connection object, both threads and the SFTP clients hold it
// strongly, so it outlives whichever of them ends first; channels hold it weakly.
struct SshConnection::Impl : std::enable_shared_from_this<SshConnection::Impl> {
  ssh_session s = nullptr;
  ssh_event ev = nullptr;
  int wake_fd = -1;
  int sock = -1;
  std::thread io;
  // Stored by the I/O thread as its first act. Calls compare it with their own thread, since one
  // made on the I/O thread would wait for itself.
  std::thread::id io_id;
  // The three flags mark different points: stopping asks the loop to end, lost says that the
  // transport died, and finished says that no further operation is accepted. The last is set under
  // mu together with the emptying of the queue.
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

  ForwardHandler forward_handler;
  std::deque<std::function<void()>> dispatch_q;
  std::condition_variable dispatch_cv;
  std::thread dispatcher;
  bool dispatcher_started = false;

  ~Impl() {
    // Closed here and not in shutdown_io(), because channel users may still call wake() after the
    // I/O thread has ended.
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void wake() {
    // Makes a waiting event poll return early. Several wakes before the loop reads the descriptor
    // merge into one.
    uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wake_fd, &one, sizeof one);
  }

  void post(std::unique_ptr<Op> op) {
    {
      std::lock_guard lk(mu);
      // Tested under the same lock in which shutdown_io() sets it and takes the queue. An
      // operation is thus either in the queue that gets failed there or refused here, and no
      // caller is left waiting on its promise.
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
    // A raw pointer for the callbacks: valid because the channel is freed through free_channel(),
    // which detaches them while the state still exists.
    st->cbs.userdata = st.get();
    st->cbs.channel_exit_status_function = [](ssh_session, ssh_channel, int status, void* ud) {
      auto* cs = static_cast<ChannelState*>(ud);
      std::lock_guard lk(cs->m);
      cs->exit_ready = true;
      cs->exit_status = status;
    };
    st->cbs.channel_close_function = [](ssh_session, ssh_channel, void* ud) {
      auto* cs = static_cast<ChannelState*>(ud);
      std::lock_guard lk(cs->m);
      cs->peer_closed = true;
    };
    // Fills in the structure's size, by which libssh tells which callbacks it holds, so it must
    // come before the registration.
    ssh_callbacks_init(&st->cbs);
    ssh_set_channel_callbacks(ch, &st->cbs);
    return st;
  }

  // For a channel that is already open when it turns up, such as a forwarded one. Channels opened
  // from this side join the list only once their requests have succeeded.
  std::shared_ptr<ChannelState> adopt(ssh_channel ch, bool combine_stderr) {
    auto st = make_state(ch, combine_stderr);
    channels.push_back(st);
    return st;
  }

  void run();
  void loop();
  void service_channel(ChannelState& st);
  void service_bridge(ChannelState& st, bool& fast);
  void mark_all_lost();
  void shutdown_io();
  void accept_forwarded();
  void release_bridge(ChannelState& st);
  void release_channel(ChannelState& st);
  void start_dispatcher_locked();
};

namespace {

// A request with a typed result, run in steps on the I/O thread.
template <class R>
struct FnOp : Op {
  std::function<std::optional<R>(SshConnection::Impl&)> fn;  // none: call again later
  std::function<void(SshConnection::Impl&)> cleanup;
  std::promise<R> p;
  // Called for a finished step as well as for a failure, so the cleanup must cope with work that
  // stopped at any stage.
  void end(SshConnection::Impl& c) override {
    if (cleanup) cleanup(c);
  }
  // A value and an exception both settle the promise and finish the operation. The deadline is
  // looked at only after fn had no result, so an answer that arrives late but within the same step
  // still counts.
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
  // Turns a function into an operation and waits for its result. An exception thrown in fn on the
  // I/O thread reaches the caller through the future.
  auto op = std::make_unique<FnOp<R>>();
  op->fn = std::move(fn);
  op->cleanup = std::move(cleanup);
  op->global = global;
  op->deadline = Clock::now() + timeout;
  // Taken before the operation is moved away, since the I/O thread may finish and destroy it at
  // any time after post().
  auto fut = op->p.get_future();
  // The caller would block the very loop that has to run the request, and would never wake.
  if (std::this_thread::get_id() == c->io_id) throw std::logic_error("SSH request made on the connection's own thread");
  c->post(std::move(op));
  // The I/O thread always settles the promise (result, time-out, loss or close).
  return fut.get();
}

std::string ssh_err(ssh_session s) {
  const char* e = ssh_get_error(s);
  return e ? e : "ssh error";
}

bool looks_like_timeout(const std::string& msg) {
  // Leaving out the first letter matches both "Timeout" and "timeout".
  return msg.find("imeout") != std::string::npos || msg.find("timed out") != std::string::npos;
}

// dial: a connected, blocking TCP socket to host:port within the time limit.
int dial(const std::string& host, int port, std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  std::string ps = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), ps.c_str(), &hints, &res);
  if (rc != 0 || !res) {
    if (rc == EAI_SYSTEM) throw SshError(SshError::Kind::Os, "resolve failed", errno);
    throw SshError(SshError::Kind::Dns, std::string("name resolution failed: ") + gai_strerror(rc));
  }
  // One deadline for all addresses: a later address gets the time the earlier ones left.
  auto deadline = Clock::now() + timeout;
  int last_errno = 0;
  bool timed_out = false, all_refused = true;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    // Non-blocking, so that connect() returns at once and the wait can be limited by poll().
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last_errno = errno;
      all_refused = false;
      continue;
    }
    int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (r != 0 && errno == EINPROGRESS) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd pfd{fd, POLLOUT, 0};
      // With no time left the poll is skipped and the 0 is handled as a time-out.
      int pr = left > 0 ? ::poll(&pfd, 1, int(left)) : 0;
      if (pr == 0) {
        ::close(fd);
        timed_out = true;
        all_refused = false;
        break;
      }
      // The socket turns writable on failure too, so SO_ERROR has to tell the outcome. It is put
      // into errno, so that the code below treats a delayed failure like an immediate one.
      int soerr = 0;
      socklen_t sl = sizeof soerr;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
      r = soerr == 0 ? 0 : -1;
      errno = soerr;
    }
    if (r == 0) {
      ::freeaddrinfo(res);
      int fl = ::fcntl(fd, F_GETFL);
      ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
      // Without this, small writes such as single keystrokes could be held back to be sent
      // together.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    last_errno = errno;
    if (last_errno != ECONNREFUSED) all_refused = false;
    ::close(fd);
  }
  ::freeaddrinfo(res);
  if (timed_out) throw SshError(SshError::Kind::Timeout, "connect timed out");
  // Needs a refusal from every address. With one address unreachable and the next refusing, the
  // error below is raised instead, and carries ECONNREFUSED as its number.
  if (all_refused) throw SshError(SshError::Kind::Refused, "connection refused", ECONNREFUSED);
  throw SshError(SshError::Kind::Os, std::string("connect failed: ") + std::strerror(last_errno), last_errno);
}

void set_timeout(ssh_session s, std::chrono::milliseconds t) {
  // libssh takes the limit as two options: 1500 ms become 1 second and 500000 microseconds.
  long sec = long(t.count() / 1000);
  long usec = long((t.count() % 1000) * 1000);
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &sec);
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &usec);
}

// The order is the preference when no key is stored. RSA appears with its SHA-2 signatures only.
const char* DEFAULT_HOSTKEYS =
    "ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,rsa-sha2-512,rsa-sha2-256";

// hostkey_order: the default host-key algorithms with those of the stored key types first, so a
// server with several keys presents one we can check.
std::string hostkey_order(const std::vector<std::pair<std::string, std::string>>& stored) {
  std::vector<std::string> first, all;
  std::string d = DEFAULT_HOSTKEYS;
  for (size_t i = 0; i < d.size();) {
    size_t j = d.find(',', i);
    if (j == std::string::npos) j = d.size();
    all.push_back(d.substr(i, j - i));
    i = j + 1;
  }
  for (auto& [type, blob] : stored) {
    std::vector<std::string> algs;
    // An RSA key is stored under its key type, while the handshake names signature algorithms. A
    // stored "ssh-rsa" therefore moves "rsa-sha2-512,rsa-sha2-256" to the front, followed by the
    // other defaults in their order.
    if (type == "ssh-rsa") algs = {"rsa-sha2-512", "rsa-sha2-256"};
    else algs = {type};
    // A stored type outside the defaults is passed over, so the list never offers an algorithm
    // that the defaults lack. Repeated types are added once.
    for (auto& a : algs)
      if (std::find(all.begin(), all.end(), a) != all.end() && std::find(first.begin(), first.end(), a) == first.end())
        first.push_back(a);
  }
  std::string out;
  for (auto& a : first) out += (out.empty() ? "" : ",") + a;
  for (auto& a : all)
    if (std::find(first.begin(), first.end(), a) == first.end()) out += (out.empty() ? "" : ",") + a;
  return out;
}

}  // namespace

// The connect sequence, run on the I/O thread in blocking mode.
static void connect_session(SshConnection::Impl& c, const ConnectOptions& o) {
  auto t_start = Clock::now();
  if (o.sock >= 0) {
    // The connection takes the socket over here, so shutdown_io() closes it even if a later step
    // of the connect fails.
    c.sock = o.sock;
  } else {
    c.sock = dial(o.host, o.port, o.connect_timeout);
  }
  c.s = ssh_new();
  if (!c.s) throw SshError(SshError::Kind::Protocol, "cannot create session");
  int zero = 0;
  // Must be off before ssh_connect(), which would otherwise apply the ssh configuration files of
  // the user and the system.
  ssh_options_set(c.s, SSH_OPTIONS_PROCESS_CONFIG, &zero);
  ssh_options_set(c.s, SSH_OPTIONS_HOST, o.host.c_str());
  int port = o.port;
  ssh_options_set(c.s, SSH_OPTIONS_PORT, &port);
  ssh_options_set(c.s, SSH_OPTIONS_USER, o.username.c_str());
  socket_t fd = c.sock;
  ssh_options_set(c.s, SSH_OPTIONS_FD, &fd);
  // Never read the user's own SSH files: no known_hosts, no identities, no agent.
  ssh_options_set(c.s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(c.s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  ssh_options_set(c.s, SSH_OPTIONS_IDENTITY_AGENT, "/dev/null");
  std::string kh_name = o.lookup_name ? *o.lookup_name : host_spec(o.host, o.port);
  std::shared_ptr<KnownHosts> store = o.host_keys ? o.host_keys : std::make_shared<KnownHosts>();
  auto stored = store->keys_for(kh_name);
  // Has to be known before the handshake, because the host-key algorithm is settled during the key
  // exchange.
  std::string order = hostkey_order(stored);
  ssh_options_set(c.s, SSH_OPTIONS_HOSTKEYS, order.c_str());
  // The connect and login calls below run to their end one after another; non-blocking mode
  // returns once the loop is about to take over.
  ssh_set_blocking(c.s, 1);

  set_timeout(c.s, o.banner_timeout);
  if (ssh_connect(c.s) != SSH_OK) {
    std::string msg = ssh_err(c.s);
    if (looks_like_timeout(msg) || Clock::now() - t_start >= o.banner_timeout + o.connect_timeout)
      throw SshError(SshError::Kind::Timeout, "SSH handshake timed out");
    throw SshError(SshError::Kind::Protocol, "SSH handshake failed: " + msg);
  }

  ssh_key srv = nullptr;
  if (ssh_get_server_publickey(c.s, &srv) != SSH_OK || !srv) throw SshError(SshError::Kind::Protocol, "no host key");
  // Takes ownership at once, so the throws below do not leak the key. It is written before
  // connect() returns, which lets server_key() read it without a lock.
  c.server_key = SshKey(srv);
  std::string type = c.server_key.type_name();
  std::optional<std::string> same_type;
  // A host may have several stored keys of one type. The walk stops at the one that matches;
  // otherwise the last of that type is kept for the mismatch report.
  for (auto& [t, blob] : stored)
    if (t == type) {
      same_type = blob;
      if (blob == c.server_key.public_blob()) break;
    }
  // No stored key of this type means an unknown key, even if others are stored for the host. The
  // policy refuses by throwing; when it returns, the connect goes on.
  if (!same_type) {
    if (o.policy) o.policy->missing_host_key(*store, kh_name, c.server_key);
    else RejectUnknownPolicy().missing_host_key(*store, kh_name, c.server_key);
  } else if (*same_type != c.server_key.public_blob()) {
    throw HostKeyMismatch(kh_name, fingerprint_of_blob(*same_type), fingerprint(c.server_key));
  }

  // Login starts after the host key has been accepted, so no password goes to a server whose key
  // was refused.
  set_timeout(c.s, o.auth_timeout);
  bool ok = false;
  std::string last;
  auto auth_fail = [&](int rc) {
    // Other results, such as a denial or a partial success, leave ok false and let the next method
    // be tried. An error ends the login, since the session may no longer be usable.
    if (rc == SSH_AUTH_ERROR) {
      std::string msg = ssh_err(c.s);
      if (looks_like_timeout(msg)) throw SshError(SshError::Kind::Timeout, "authentication timed out");
      if (!ssh_is_connected(c.s)) throw SshError(SshError::Kind::Lost, "connection lost during authentication");
      throw SshError(SshError::Kind::Protocol, "authentication error: " + msg);
    }
  };
  if (o.key && o.key->valid()) {
    int rc = ssh_userauth_publickey(c.s, nullptr, o.key->raw());
    if (rc == SSH_AUTH_SUCCESS) ok = true;
    else auth_fail(rc);
  }
  // Also reached when the key was accepted as a first step only, so a server that demands key and
  // password can be served.
  if (!ok && o.password) {
    int rc = ssh_userauth_password(c.s, nullptr, o.password->c_str());
    if (rc == SSH_AUTH_SUCCESS) ok = true;
    else auth_fail(rc);
  }
  if (!ok) throw SshError(SshError::Kind::Auth, "authentication failed");

  // Blocking SFTP steps on the I/O thread are bounded by this.
  set_timeout(c.s, std::chrono::seconds(BLOCKING_STEP_TIMEOUT_S));
  // From here on requests answer SSH_AGAIN instead of waiting, which lets the loop serve all
  // channels by turns.
  ssh_set_blocking(c.s, 0);
}

void SshConnection::Impl::run() {
  try {
    loop();
  } catch (const std::exception& e) {
    // Nothing may escape the I/O thread: the connection ends, and its channels report the loss.
    log::get("quorvane.term")->warn("SSH I/O thread failed: {}", typeid(e).name());
    // Makes the pending requests fail as lost rather than closed.
    mark_all_lost();
  }
  // Reached after a normal end and after an exception alike, so waiting callers are always
  // answered.
  shutdown_io();
}

void SshConnection::Impl::release_bridge(ChannelState& st) {
  if (st.bridge_fd < 0) return;
  // Removed before the descriptor is closed: its number may be given to another file at once, and
  // the event would then watch that one.
  if (st.bridge_in_event) ssh_event_remove_fd(ev, st.bridge_fd);
  ::close(st.bridge_fd);
  // Marks the bridge as gone, so a second call does nothing. A loss releases bridges before
  // shutdown_io() comes to the same channels.
  st.bridge_fd = -1;
  st.bridge_in_event = false;
}

void SshConnection::Impl::release_channel(ChannelState& st) {
  release_bridge(st);
  if (st.ch) {
    // The close message needs a live transport; on a dead one the channel is just freed.
    if (!lost && ssh_is_connected(s)) ssh_channel_close(st.ch);
    free_channel(st.ch, st);
    st.ch = nullptr;
  }
}

void SshConnection::Impl::mark_all_lost() {
  // The buffers are left alone, so a reader still gets what arrived before it is told of the loss.
  // Closing the bridges lets the other end of each socket notice. The libssh channels stay until
  // shutdown_io().
  lost = true;
  for (auto& st : channels) {
    {
      std::lock_guard lk(st->m);
      st->lost = true;
      st->signal_locked();
    }
    release_bridge(*st);
  }
}

void SshConnection::Impl::shutdown_io() {
  // Also runs after a failed connect, when the session or the event may not exist, hence the tests
  // below. The order matters: requests and channels need the session, and the socket goes last.
  std::deque<std::unique_ptr<Op>> rest;
  {
    std::lock_guard lk(mu);
    finished = true;
    rest.swap(incoming);
  }
  auto err = std::make_exception_ptr(
      SshError(lost ? SshError::Kind::Lost : SshError::Kind::Closed, lost ? "transport lost" : "connection closed"));
  // These may have been stepped already and own libssh objects, so they get end() while the
  // session exists. Those in rest were never stepped and have nothing to release.
  for (auto& op : ops) {
    op->fail(err);
    op->end(*this);
  }
  ops.clear();
  for (auto& op : rest) op->fail(err);
  for (auto& st : channels) {
    {
      std::lock_guard lk(st->m);
      st->lost = true;  // every channel ends with the connection
      st->signal_locked();
    }
    // Before ssh_free(), which frees the session's channels itself and would leave the pointer in
    // the state dangling.
    release_channel(*st);
  }
  channels.clear();
  if (s) {
    if (!lost && ssh_is_connected(s)) ssh_disconnect(s);
    // The event holds the session, so it has to let go before the session is freed.
    if (ev) ssh_event_remove_session(ev, s);
    ssh_free(s);
    s = nullptr;
  }
  if (ev) {
    ssh_event_remove_fd(ev, wake_fd);
    ssh_event_free(ev);
    ev = nullptr;
  }
  if (sock >= 0) {
    ::close(sock);
    sock = -1;
  }
  {
    std::lock_guard lk(mu);
    // The dispatcher still runs the jobs left in its queue, and ends when it finds the queue
    // empty.
    dispatch_cv.notify_all();
  }
}

void SshConnection::Impl::service_channel(ChannelState& st) {
  // One pass over a channel: resizes, then reading both streams, then writing, then the tests for
  // its end. The end comes last so that bytes read in this pass are in the buffers before eof is
  // set.
  if (!st.ch) return;
  {
    std::lock_guard lk(st.m);
    for (auto [c, r] : st.pending_resize) ssh_channel_change_pty_size(st.ch, c, r);
    st.pending_resize.clear();
  }
  char buf[CHUNK];
  // Inbound: read while the buffers have room.
  for (int is_err = 0; is_err < 2; ++is_err) {
    for (;;) {
      size_t room;
      {
        std::lock_guard lk(st.m);
        std::string& dst = (is_err && !st.combine_stderr) ? st.err : st.in;
        // With 250 KiB in the buffer 6 KiB are left, so the next read asks for no more than that.
        // Only this thread appends, so the room cannot shrink after the lock is dropped.
        room = dst.size() >= IN_LIMIT ? 0 : IN_LIMIT - dst.size();
        if (room == 0) {
          // Tells take() to wake the loop once a reader has made enough room; without it the rest
          // could sit in libssh until the next time-out.
          st.paused = true;
          break;
        }
      }
      int n = ssh_channel_read_nonblocking(st.ch, buf, uint32_t(std::min(room, sizeof buf)), is_err);
      if (n > 0) {
        std::lock_guard lk(st.m);
        std::string& dst = (is_err && !st.combine_stderr) ? st.err : st.in;
        dst.append(buf, size_t(n));
        st.signal_locked();
        continue;
      }
      break;  // 0: nothing now; SSH_EOF / SSH_ERROR: handled below
    }
  }
  // Outbound: what the window allows.
  {
    std::unique_lock lk(st.m);
    if (!st.out.empty()) {
      uint32_t win = ssh_channel_window_size(st.ch);
      // With 100 KiB queued and a window of 32 KiB, 32 KiB go out now and the rest waits for a
      // later pass. A closed window means no write at all.
      size_t n = std::min<size_t>({st.out.size(), win, CHUNK});
      if (n > 0) {
        int w = ssh_channel_write(st.ch, st.out.data(), uint32_t(n));
        if (w > 0) {
          st.out.erase(0, size_t(w));
          // For senders waiting for room in the queue. The eventfd is left alone because it stands
          // for readable data only.
          st.cv.notify_all();
        }
      }
    }
    // The end mark waits until the queue is empty, since no data may follow it. The flag keeps it
    // from being sent twice.
    if (st.want_eof && st.out.empty() && !st.eof_sent) {
      st.eof_sent = true;
      ssh_channel_send_eof(st.ch);
    }
  }
  // A channel of a dead session counts as closed: that is a loss, never an end of stream.
  if (!ssh_is_connected(s)) return;
  bool ended = ssh_channel_is_eof(st.ch) || ssh_channel_is_closed(st.ch);
  if (ended && st.awaits_exit) {
    // The server may send the exit status after the EOF, but always before the close.
    std::lock_guard lk(st.m);
    ended = st.exit_ready || st.peer_closed || ssh_channel_is_closed(st.ch);
  }
  // libssh may still hold bytes that did not fit into a full buffer. As long as either stream has
  // some, the end is not reported, or a reader would stop too early.
  if (ended && ssh_channel_poll(st.ch, 0) <= 0 && ssh_channel_poll(st.ch, 1) <= 0) {
    std::lock_guard lk(st.m);
    if (!st.eof) {
      st.eof = true;
      st.signal_locked();
    }
  }
}

void SshConnection::Impl::service_bridge(ChannelState& st, bool& fast) {
  // Moves bytes straight between the channel and the socket, past the in and out buffers, and
  // passes the end of each direction on separately.
  if (!st.ch || st.bridge_fd < 0) return;
  char buf[CHUNK];
  // Channel to socket.
  for (;;) {
    if (!st.to_fd.empty()) {
      // MSG_NOSIGNAL turns a vanished peer into an error code instead of a signal that would end
      // the process.
      ssize_t w = ::send(st.bridge_fd, st.to_fd.data(), st.to_fd.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) st.to_fd.erase(0, size_t(w));
      else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        // The socket is gone: what it did not take is dropped, and its reading side counts as
        // ended, which leads to the EOF on the channel below.
        st.to_fd.clear();
        st.bridge_rd_eof = true;
        break;
      }
      if (!st.to_fd.empty()) {
        fast = true;  // the socket is full: try again soon
        break;
      }
    }
    int n = ssh_channel_read_nonblocking(st.ch, buf, sizeof buf, 0);
    if (n <= 0) break;
    // to_fd is empty here, so assigning loses nothing. Reading no further while bytes are pending
    // makes the channel's window slow the sender down.
    st.to_fd.assign(buf, size_t(n));
  }
  if (!ssh_is_connected(s)) return;
  // The socket's writing side is shut after the last byte has been handed over; the opposite
  // direction can go on.
  if (st.to_fd.empty() && !st.bridge_wr_shut && (ssh_channel_is_eof(st.ch) || ssh_channel_is_closed(st.ch))) {
    ::shutdown(st.bridge_fd, SHUT_WR);
    st.bridge_wr_shut = true;
  }
  // Socket to channel.
  for (;;) {
    if (!st.to_ch.empty()) {
      uint32_t win = ssh_channel_window_size(st.ch);
      size_t n = std::min<size_t>(st.to_ch.size(), win);
      if (n > 0) {
        int w = ssh_channel_write(st.ch, st.to_ch.data(), uint32_t(n));
        if (w > 0) st.to_ch.erase(0, size_t(w));
      }
      if (!st.to_ch.empty()) break;  // wait for the window
    }
    if (st.bridge_rd_eof) break;
    ssize_t r = ::recv(st.bridge_fd, buf, sizeof buf, MSG_DONTWAIT);
    if (r > 0) {
      st.to_ch.assign(buf, size_t(r));
      continue;
    }
    // An orderly end and a hard error both finish this direction. The three exceptions mean only
    // that nothing can be read now.
    if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) st.bridge_rd_eof = true;
    break;
  }
  // The socket is watched only while its bytes can be taken. A readable socket with a closed
  // window would otherwise make each poll return at once and keep the thread spinning.
  bool want_in_event = st.to_ch.empty() && !st.bridge_rd_eof;
  if (want_in_event != st.bridge_in_event) {
    if (want_in_event) ssh_event_add_fd(ev, st.bridge_fd, POLLIN, [](socket_t, int, void*) { return 0; }, nullptr);
    else ssh_event_remove_fd(ev, st.bridge_fd);
    st.bridge_in_event = want_in_event;
  }
  if (st.bridge_rd_eof && st.to_ch.empty() && !st.eof_sent) {
    st.eof_sent = true;
    ssh_channel_send_eof(st.ch);
  }
  // Both directions are over, so the channel is marked for the loop, which releases it in a later
  // pass.
  if (st.bridge_wr_shut && st.bridge_rd_eof) {
    std::lock_guard lk(st.m);
    st.closed = true;
  }
}

void SshConnection::Impl::start_dispatcher_locked() {
  // Started when the first forwarded channel arrives. Handlers run on this thread because they may
  // make requests, and call_io() refuses those on the I/O thread. The caller holds mu.
  if (dispatcher_started) return;
  dispatcher_started = true;
  // The captured pointer keeps the connection's internals alive until the thread ends, even if it
  // is detached.
  dispatcher = std::thread([self = shared_from_this()] {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lk(self->mu);
        self->dispatch_cv.wait(lk, [&] { return !self->dispatch_q.empty() || self->finished || self->stopping; });
        // Tested after the wait ends, so queued jobs are still run when the connection is
        // stopping.
        if (self->dispatch_q.empty()) return;
        job = std::move(self->dispatch_q.front());
        self->dispatch_q.pop_front();
      }
      try {
        job();
      } catch (...) {
      }
    }
  });
}

void SshConnection::Impl::accept_forwarded() {
  if (!accept_forwards) return;
  for (;;) {
    int dport = 0, oport = 0;
    char* orig = nullptr;
    // The wait of 0 takes a channel that is already there and never holds the loop up.
    ssh_channel ch = ssh_channel_open_forward_port(s, 0, &dport, &orig, &oport);
    if (!ch) break;
    std::string origin = orig ? orig : "";
    ssh_string_free_char(orig);
    std::shared_ptr<ChannelState> st;
    try {
      st = adopt(ch, false);
    } catch (...) {
      // No state took the channel over, so it is closed and freed by hand; the next one is still
      // accepted.
      ssh_channel_close(ch);
      ssh_channel_free(ch);
      continue;
    }
    std::lock_guard lk(mu);
    if (!forward_handler) {
      st->closed = true;
      continue;  // released by the loop
    }
    // A copy, so replacing the handler does not affect jobs that are already queued.
    auto h = forward_handler;
    start_dispatcher_locked();
    dispatch_q.push_back([h, st, origin, oport, dport] { h(std::make_shared<SshChannel>(st), origin, oport, dport); });
    dispatch_cv.notify_all();
  }
}

void SshConnection::Impl::loop() {
  // Each pass waits for traffic or a wake, takes in new operations, steps them, accepts forwarded
  // channels, serves every channel and sends a keepalive when due.
  next_keepalive = Clock::now() + keepalive;
  while (!stopping) {
    bool fast = false;
    int timeout_ms = 1000;
    // Pending operations are stepped at least every 50 ms, so their deadlines are noticed on a
    // silent connection.
    if (!ops.empty()) timeout_ms = 50;
    for (auto& st : channels)
      if (st->bridge_fd >= 0 && !st->to_fd.empty()) fast = true;
    // Bridge sockets are watched for input only, so room for writing is found by trying again
    // after 5 ms.
    if (fast) timeout_ms = 5;
    if (keepalive.count() > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_keepalive - Clock::now()).count();
      // The wait ends when the next keepalive is due: 300 ms left shorten 1000 to 300, and an
      // overdue one gives 0.
      timeout_ms = int(std::max<long>(0, std::min<long>(timeout_ms, left)));
    }
    int prc = lost ? SSH_OK : ssh_event_dopoll(ev, timeout_ms);
    if (lost) {
      // After a loss the dead session is no longer polled. The thread stays and waits for a wake,
      // so that later requests are still answered, with an error, until close() is called.
      pollfd pfd{wake_fd, POLLIN, 0};
      ::poll(&pfd, 1, timeout_ms);
    }
    {
      // Emptied before the queue is read: an operation posted after this point raises the
      // descriptor again and is seen in the next pass.
      uint64_t v;
      [[maybe_unused]] ssize_t r = ::read(wake_fd, &v, sizeof v);
    }
    if (stopping) break;
    if (!lost && (prc == SSH_ERROR || !ssh_is_connected(s) || (ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)))) {
      // Deliver what already arrived before reporting the loss.
      mark_all_lost();
    }
    {
      std::lock_guard lk(mu);
      while (!incoming.empty()) {
        ops.push_back(std::move(incoming.front()));
        incoming.pop_front();
      }
    }
    if (lost) {
      auto err = std::make_exception_ptr(SshError(SshError::Kind::Lost, "transport lost"));
      for (auto& op : ops) {
        op->fail(err);
        op->end(*this);
      }
      ops.clear();
      continue;
    }
    // Requests: every channel request steps; global requests one at a time, in order.
    bool global_seen = false;
    for (auto it = ops.begin(); it != ops.end();) {
      // The first global request in the list gets its step; later ones are passed over until it is
      // finished, because replies to global requests carry no number that tells them apart.
      if ((*it)->global) {
        if (global_seen) {
          ++it;
          continue;
        }
        global_seen = true;
      }
      if ((*it)->step(*this)) {
        (*it)->end(*this);
        it = ops.erase(it);
      } else {
        ++it;
      }
    }
    accept_forwarded();
    for (size_t i = 0; i < channels.size(); ++i) {
      // A copy of the pointer, so the state survives its removal from the list below.
      auto st = channels[i];
      bool closed;
      {
        std::lock_guard lk(st->m);
        closed = st->closed;
      }
      if (closed) {
        release_channel(*st);
        channels.erase(channels.begin() + long(i));
        // Undone by the loop's increment, also at index 0, where the unsigned value wraps round
        // and back.
        --i;
        continue;
      }
      if (st->bridge_fd >= 0) service_bridge(*st, fast);
      else service_channel(*st);
    }
    // Serving the channels may itself have found the transport gone, so this is tested again
    // before the keepalive.
    if (!ssh_is_connected(s)) {
      mark_all_lost();
      continue;
    }
    if (keepalive.count() > 0 && Clock::now() >= next_keepalive) {
      // The server discards this message, but it keeps idle network paths open and brings a dead
      // link to light.
      ssh_send_ignore(s, "");
      next_keepalive = Clock::now() + keepalive;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// SshConnection

SshConnection::SshConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

SshConnection::~SshConnection() { close(); }

std::shared_ptr<SshConnection> SshConnection::connect(const ConnectOptions& opts) {
  libssh_init();
  auto impl = std::make_shared<Impl>();
  impl->keepalive = opts.keepalive;
  impl->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->wake_fd < 0) {
    // The caller gave the socket away with the call, so it is closed even though no thread was
    // started.
    if (opts.sock >= 0) ::close(opts.sock);
    throw std::system_error(errno, std::generic_category(), "eventfd");
  }
  auto ready = std::make_shared<std::promise<void>>();
  auto fut = ready->get_future();
  // Host resolution, handshake and login all run on the new thread, which then becomes the I/O
  // thread. The caller waits for the promise, so connect() returns a ready connection or throws
  // the thread's error.
  impl->io = std::thread([impl, opts, ready]() mutable {
    impl->io_id = std::this_thread::get_id();
    try {
      connect_session(*impl, opts);
      impl->ev = ssh_event_new();
      if (!impl->ev) throw SshError(SshError::Kind::Protocol, "cannot create event");
      ssh_event_add_session(impl->ev, impl->s);
      // The callback does nothing: the descriptor being readable is enough to end the poll, and
      // the loop empties it.
      ssh_event_add_fd(impl->ev, impl->wake_fd, POLLIN, [](socket_t, int, void*) { return 0; }, nullptr);
    } catch (...) {
      // Done before the error is handed over, so the socket and the session are gone when
      // connect() throws.
      impl->shutdown_io();
      ready->set_exception(std::current_exception());
      return;
    }
    ready->set_value();
    impl->run();
  });
  try {
    fut.get();
  } catch (...) {
    // Destroying a thread object that was not joined would end the process.
    impl->io.join();
    throw;
  }
  return std::shared_ptr<SshConnection>(new SshConnection(impl));
}

void SshConnection::close() {
  if (!impl_) return;
  auto impl = impl_;
  if (std::this_thread::get_id() == impl->io_id) {
    impl->stopping = true;  // the loop ends after this step; the thread is joined by the owner
    return;
  }
  {
    std::lock_guard lk(impl->mu);
    // Set under mu, so the dispatcher cannot test its condition just before the change and then
    // sleep through the notification.
    impl->stopping = true;
    impl->dispatch_cv.notify_all();
  }
  impl->wake();
  // Once this returns, every request is settled and every channel is released. The joinable tests
  // here and below let close() be called again.
  if (impl->io.joinable()) impl->io.join();
  if (impl->dispatcher.joinable()) {
    // A handler may close the connection from the dispatcher thread, which cannot join itself.
    if (impl->dispatcher.get_id() == std::this_thread::get_id()) impl->dispatcher.detach();
    else impl->dispatcher.join();
  }
}

const SshKey& SshConnection::server_key() const { return impl_->server_key; }

bool SshConnection::alive() const { return !impl_->lost && !impl_->finished && !impl_->stopping; }

namespace {

// A channel opened in steps: open, then the requests of its kind.
struct ChannelRequest {
  // The kind sets the path through the stages in open_channel().
  enum Kind { Shell, Exec, Direct } kind = Shell;
  std::string term, command, host, orig_host;
  int cols = 80, rows = 24, port = 0, orig_port = 0;
  int bridge_fd = -1;  // Direct only: bridge the channel to this socket from the start
};

std::shared_ptr<ChannelState> open_channel(const std::shared_ptr<SshConnection::Impl>& impl, ChannelRequest req,
                                           std::chrono::milliseconds timeout) {
  // Keeps the place between steps, as each SSH_AGAIN leaves the function. Stages are 0 create, 1
  // open, 2 terminal, 3 shell, 4 command and 9 finished: a shell takes 0, 1, 2, 3, 9, a command 0,
  // 1, 4, 9 and a direct channel 0, 1, 9.
  struct Progress {
    std::shared_ptr<ChannelState> st;  // owns the libssh channel until it is adopted
    ssh_channel ch = nullptr;
    int stage = 0;
    ~Progress() {
      // Has work to do only when the open failed; on success the state has been moved out and
      // keeps its eventfd.
      if (st) {
        std::lock_guard lk(st->m);
        if (st->efd >= 0) ::close(st->efd);
        st->efd = -1;
      }
    }
  };
  auto pr = std::make_shared<Progress>();
  return call_io<std::shared_ptr<ChannelState>>(
      impl,
      [pr, req](SshConnection::Impl& c) -> std::optional<std::shared_ptr<ChannelState>> {
        if (pr->stage == 0) {
          pr->ch = ssh_channel_new(c.s);
          if (!pr->ch) throw SshError(SshError::Kind::Protocol, "cannot create channel");
          // A shell's error output goes into the same buffer as its normal output, as on a
          // terminal.
          pr->st = c.make_state(pr->ch, req.kind == ChannelRequest::Shell);
          pr->st->awaits_exit = req.kind != ChannelRequest::Direct;
          pr->stage = 1;
        }
        if (pr->stage == 1) {
          int rc = req.kind == ChannelRequest::Direct
                       ? ssh_channel_open_forward(pr->ch, req.host.c_str(), req.port, req.orig_host.c_str(),
                                                  req.orig_port)
                       : ssh_channel_open_session(pr->ch);
          // The stage is unchanged, so the next step repeats this call and libssh goes on with the
          // request already sent.
          if (rc == SSH_AGAIN) return std::nullopt;
          if (rc != SSH_OK) {
            if (!ssh_is_connected(c.s)) throw SshError(SshError::Kind::Lost, "transport lost");
            throw SshError(SshError::Kind::ChannelOpen, "channel open refused: " + ssh_err(c.s));
          }
          pr->stage = req.kind == ChannelRequest::Shell ? 2 : req.kind == ChannelRequest::Exec ? 4 : 9;
        }
        if (pr->stage == 2) {
          int rc = ssh_channel_request_pty_size(pr->ch, req.term.c_str(), req.cols, req.rows);
          if (rc == SSH_AGAIN) return std::nullopt;
          if (rc != SSH_OK) throw SshError(SshError::Kind::Request, "pty request refused");
          pr->stage = 3;
        }
        if (pr->stage == 3) {
          int rc = ssh_channel_request_shell(pr->ch);
          if (rc == SSH_AGAIN) return std::nullopt;
          if (rc != SSH_OK) throw SshError(SshError::Kind::Request, "shell request refused");
          pr->stage = 9;
        }
        if (pr->stage == 4) {
          int rc = ssh_channel_request_exec(pr->ch, req.command.c_str());
          if (rc == SSH_AGAIN) return std::nullopt;
          if (rc != SSH_OK) throw SshError(SshError::Kind::Request, "exec request refused");
          pr->stage = 9;
        }
        // Moved out, so that the destructor of the progress record no longer closes the eventfd.
        auto st = std::move(pr->st);
        if (req.bridge_fd >= 0) {
          // Bridged before the first byte is read, so nothing lands in the channel's own buffer.
          st->bridge_fd = req.bridge_fd;
          ssh_event_add_fd(c.ev, req.bridge_fd, POLLIN, [](socket_t, int, void*) { return 0; }, nullptr);
          st->bridge_in_event = true;
          std::lock_guard lk(st->m);
          // A bridged channel has no reader that could poll it, and -1 makes signal_locked() skip
          // the write.
          if (st->efd >= 0) ::close(st->efd);
          st->efd = -1;
        }
        c.channels.push_back(st);
        // Tells the cleanup that the channel now belongs to the list and must not be freed.
        pr->ch = nullptr;
        return st;
      },
      timeout, false,
      [pr](SshConnection::Impl&) {
        // Not adopted (refused, timed out, lost): release the libssh channel here, on the I/O thread.
        if (pr->ch) {
          if (pr->st) free_channel(pr->ch, *pr->st);
          else ssh_channel_free(pr->ch);
        }
        pr->ch = nullptr;
      });
}

}  // namespace

std::shared_ptr<SshChannel> SshConnection::open_shell(const std::string& term, int cols, int rows,
                                                      std::chrono::milliseconds timeout) {
  ChannelRequest req;
  req.kind = ChannelRequest::Shell;
  req.term = term;
  req.cols = cols;
  req.rows = rows;
  return std::make_shared<SshChannel>(open_channel(impl_, req, timeout));
}

std::shared_ptr<SshChannel> SshConnection::open_exec(const std::string& command, std::chrono::milliseconds timeout) {
  ChannelRequest req;
  req.kind = ChannelRequest::Exec;
  req.command = command;
  return std::make_shared<SshChannel>(open_channel(impl_, req, timeout));
}

std::shared_ptr<SshChannel> SshConnection::open_direct_tcpip(const std::string& host, int port,
                                                             const std::string& orig_host, int orig_port,
                                                             std::chrono::milliseconds timeout) {
  ChannelRequest req;
  req.kind = ChannelRequest::Direct;
  req.host = host;
  req.port = port;
  req.orig_host = orig_host;
  req.orig_port = orig_port;
  return std::make_shared<SshChannel>(open_channel(impl_, req, timeout));
}

// Opens a channel to host:port and gives it back as a plain socket, which can serve as the sock
// option of a second connection through this one. The loop moves the bytes between the other end
// and the channel.
int SshConnection::open_tunnel(const std::string& host, int port, std::chrono::milliseconds timeout) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    throw std::system_error(errno, std::generic_category(), "socketpair");
  ::fcntl(sv[0], F_SETFL, ::fcntl(sv[0], F_GETFL) | O_NONBLOCK);
  ChannelRequest req;
  req.kind = ChannelRequest::Direct;
  req.host = host;
  req.port = port;
  req.orig_host = "127.0.0.1";
  req.bridge_fd = sv[0];  // from here on the connection owns it
  try {
    // The result is not needed: the connection's list keeps the channel alive until the bridge
    // ends.
    open_channel(impl_, req, timeout);
  } catch (...) {
    ::close(sv[0]);
    ::close(sv[1]);
    throw;
  }
  // This end belongs to the caller; closing it ends the socket's side of the bridge.
  return sv[1];
}

void SshConnection::set_forward_handler(ForwardHandler h) {
  {
    // Stored before accepting is switched on below, so a channel that arrives at once finds its
    // handler. The switch belongs to the I/O thread and is therefore set through a request.
    std::lock_guard lk(impl_->mu);
    impl_->forward_handler = std::move(h);
  }
  call_io<bool>(
      impl_,
      [](Impl& c) -> std::optional<bool> {
        c.accept_forwards = true;
        return true;
      },
      std::chrono::seconds(15));
}

int SshConnection::request_remote_forward(const std::string& bind, int port, std::chrono::milliseconds timeout) {
  return call_io<int>(
      impl_,
      [bind, port](Impl& c) -> std::optional<int> {
        int bound = 0;
        int rc = ssh_channel_listen_forward(c.s, bind.c_str(), port, &bound);
        if (rc == SSH_AGAIN) return std::nullopt;
        if (rc != SSH_OK) {
          if (!ssh_is_connected(c.s)) throw SshError(SshError::Kind::Lost, "transport lost");
          throw SshError(SshError::Kind::Request, "remote forward refused");
        }
        c.accept_forwards = true;
        // With port 0 the server picks one and reports it; for a fixed port nothing may be
        // reported, and the requested number is returned.
        return bound > 0 ? bound : port;
      },
      timeout, true);
}

void SshConnection::cancel_remote_forward(const std::string& bind, int port, std::chrono::milliseconds timeout) {
  call_io<bool>(
      impl_,
      [bind, port](Impl& c) -> std::optional<bool> {
        int rc = ssh_channel_cancel_forward(c.s, bind.c_str(), port);
        if (rc == SSH_AGAIN) return std::nullopt;
        if (rc != SSH_OK) throw SshError(SshError::Kind::Request, "cancel refused");
        return true;
      },
      timeout, true);
}

// ---------------------------------------------------------------------------------------------
// SshChannel

SshChannel::SshChannel(std::shared_ptr<ChannelState> st) : st_(std::move(st)) {}

SshChannel::~SshChannel() = default;

int SshChannel::fileno() const {
  std::lock_guard lk(st_->m);
  // Meant for polling only: it turns readable when there is data or the stream ends, while the
  // data itself comes from recv(). It is -1 after close().
  return st_->efd;
}

// Blocking means no time limit; non-blocking is a limit of 0, which never waits.
void SshChannel::setblocking(bool flag) { settimeout(flag ? std::nullopt : std::optional<double>(0.0)); }

void SshChannel::settimeout(std::optional<double> seconds) {
  std::lock_guard lk(st_->m);
  st_->timeout = seconds;
}

namespace {

void wake_conn(ChannelState& st) {
  // A channel handle can outlive its connection; then there is no loop left to wake.
  if (auto c = st.conn.lock()) c->wake();
}

// wait_locked: waits (within the channel's time limit) until pred holds; false when the time ran out.
template <class Pred>
bool wait_locked(ChannelState& st, std::unique_lock<std::mutex>& lk, std::optional<double> limit, Pred pred) {
  // Tried before the limit, so a channel with a limit of 0 still succeeds when its condition
  // already holds.
  if (pred()) return true;
  if (limit && *limit <= 0) return false;
  if (!limit) {
    st.cv.wait(lk, pred);
    return true;
  }
  return st.cv.wait_for(lk, std::chrono::duration<double>(*limit), pred);
}

std::string take(ChannelState& st, std::string& buf, size_t n, bool& woke) {
  size_t k = std::min(n, buf.size());
  std::string out = buf.substr(0, k);
  buf.erase(0, k);
  // Reading stopped at 256 KiB and starts again below 128 KiB, so small reads do not wake the loop
  // each time. The caller does the waking after it has released the lock.
  if (st.paused && buf.size() < IN_LIMIT / 2) {
    st.paused = false;
    woke = true;
  }
  return out;
}

}  // namespace

// Waits within the channel's limit and returns up to n bytes. Buffered bytes come before any end
// state, so nothing that arrived is lost; after them an empty string means the end of the stream,
// and a close or a loss raises.
std::string SshChannel::recv(size_t n) {
  bool woke = false;
  std::string out;
  {
    std::unique_lock lk(st_->m);
    if (!wait_locked(*st_, lk, st_->timeout, [&] { return st_->readable_locked(); })) throw ChannelTimeout();
    if (!st_->in.empty()) {
      out = take(*st_, st_->in, n, woke);
      // Cleared only when the buffer is empty and no end state is set. After the end the
      // descriptor stays readable, so a poller sees it at any time.
      if (!st_->readable_locked()) st_->clear_signal_locked();
    } else if (st_->closed) {
      throw SshError(SshError::Kind::Closed, "channel closed");
    } else if (st_->eof) {
      return {};
    } else {
      throw SshError(SshError::Kind::Lost, "transport lost");
    }
  }
  if (woke) wake_conn(*st_);
  return out;
}

std::string SshChannel::recv_stderr(size_t n) {
  bool woke = false;
  std::string out;
  {
    std::unique_lock lk(st_->m);
    // For a channel with combined streams this buffer stays empty, so the wait lasts until an end
    // state or the limit.
    if (!wait_locked(*st_, lk, st_->timeout, [&] { return !st_->err.empty() || st_->eof || st_->lost || st_->closed; }))
      throw ChannelTimeout();
    if (!st_->err.empty()) out = take(*st_, st_->err, n, woke);
    else if (st_->eof) return {};
    else if (st_->closed) throw SshError(SshError::Kind::Closed, "channel closed");
    else throw SshError(SshError::Kind::Lost, "transport lost");
  }
  if (woke) wake_conn(*st_);
  return out;
}

bool SshChannel::recv_ready() const {
  std::lock_guard lk(st_->m);
  return !st_->in.empty();
}

bool SshChannel::recv_stderr_ready() const {
  std::lock_guard lk(st_->m);
  return !st_->err.empty();
}

// Queues as much as fits and returns that number, which can be less than was offered: with 250 KiB
// queued and 20 KiB offered, 6 KiB are taken. The bytes are queued at that point, not yet sent.
size_t SshChannel::send(std::string_view data) {
  size_t k;
  {
    std::unique_lock lk(st_->m);
    auto dead = [&] { return st_->lost || st_->closed || st_->want_eof; };
    if (!wait_locked(*st_, lk, st_->timeout, [&] { return dead() || st_->out.size() < OUT_LIMIT || data.empty(); })) {
      // A non-blocking channel reports a full queue as 0 bytes taken; one with a longer limit
      // raises.
      if (st_->timeout && *st_->timeout <= 0) return 0;
      throw ChannelTimeout();
    }
    if (st_->lost) throw SshError(SshError::Kind::Lost, "transport lost");
    if (st_->closed || st_->want_eof) throw SshError(SshError::Kind::Closed, "channel closed");
    // The inner minimum keeps the subtraction from going below zero. Empty data skips the wait for
    // room and yields 0.
    k = std::min(data.size(), OUT_LIMIT - std::min(OUT_LIMIT, st_->out.size()));
    st_->out.append(data.substr(0, k));
  }
  if (k) wake_conn(*st_);
  return k;
}

void SshChannel::send_all(std::string_view data, std::chrono::milliseconds timeout) {
  // One deadline for the whole of data; the channel's own limit plays no part. When it passes, the
  // pieces queued so far stay queued, so the caller cannot tell how much the server received.
  auto deadline = Clock::now() + timeout;
  while (!data.empty()) {
    size_t k;
    {
      std::unique_lock lk(st_->m);
      bool ok = st_->cv.wait_until(lk, deadline, [&] {
        return st_->lost || st_->closed || st_->want_eof || st_->out.size() < OUT_LIMIT;
      });
      if (!ok) throw ChannelTimeout();
      if (st_->lost) throw SshError(SshError::Kind::Lost, "transport lost");
      if (st_->closed || st_->want_eof) throw SshError(SshError::Kind::Closed, "channel closed");
      k = std::min(data.size(), OUT_LIMIT - st_->out.size());
      st_->out.append(data.substr(0, k));
    }
    data.remove_prefix(k);
    // Woken after each piece, since the next round may need the I/O thread to make room.
    wake_conn(*st_);
  }
}

void SshChannel::shutdown_write() {
  {
    std::lock_guard lk(st_->m);
    // Sets a wish only: the loop sends the end mark after the queued bytes. From here on send()
    // raises as if the channel were closed.
    st_->want_eof = true;
  }
  wake_conn(*st_);
}

void SshChannel::resize_pty(int cols, int rows) {
  {
    std::lock_guard lk(st_->m);
    if (st_->lost) throw SshError(SshError::Kind::Lost, "transport lost");
    if (st_->closed) throw SshError(SshError::Kind::Closed, "channel closed");
    // Errors from the server are not reported back, as the caller does not wait for the request.
    st_->pending_resize.emplace_back(cols, rows);
  }
  wake_conn(*st_);
}

void SshChannel::close() {
  {
    std::lock_guard lk(st_->m);
    // The loop may have set closed by itself, so the descriptor is tested as well, or it would
    // stay open.
    if (st_->closed && st_->efd < 0) return;
    st_->closed = true;
    // Closed under the lock and set to -1, so that signal_locked() cannot write to a descriptor
    // number that has been given to another file.
    if (st_->efd >= 0) ::close(st_->efd);
    st_->efd = -1;
    st_->cv.notify_all();
  }
  wake_conn(*st_);  // the I/O thread releases the libssh channel
}

bool SshChannel::exit_status_ready() const {
  std::lock_guard lk(st_->m);
  return st_->exit_ready;
}

int SshChannel::recv_exit_status() const {
  std::lock_guard lk(st_->m);
  // Also -1 while no status has arrived; exit_status_ready() tells the two apart.
  return st_->exit_ready ? st_->exit_status : -1;
}

bool SshChannel::at_eof() const {
  std::lock_guard lk(st_->m);
  // The flag alone is not enough, because it may be set while bytes still wait in the buffers.
  return st_->eof && st_->in.empty() && st_->err.empty();
}

bool SshChannel::transport_lost() const {
  std::lock_guard lk(st_->m);
  return st_->lost;
}

bool SshChannel::wait_readable(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(st_->m);
  // True for an end state as well as for data. Error output alone does not count unless it is
  // combined with the normal output.
  return st_->cv.wait_for(lk, timeout, [&] { return st_->readable_locked(); });
}

// ---------------------------------------------------------------------------------------------
// SFTP

bool SftpAttrs::is_dir() const { return type == SSH_FILEXFER_TYPE_DIRECTORY; }
bool SftpAttrs::is_link() const { return type == SSH_FILEXFER_TYPE_SYMLINK; }

SftpError::SftpError(int status, const std::string& what) : std::runtime_error(what), status(status) {
  // Translates the SFTP status for callers that think in errno values: a missing file becomes
  // ENOENT, a denied one EACCES, and the rest, including the -1 of sftp_fail(), EIO.
  err_no = status == SSH_FX_NO_SUCH_FILE || status == SSH_FX_NO_SUCH_PATH ? ENOENT
           : status == SSH_FX_PERMISSION_DENIED                           ? EACCES
                                                                          : EIO;
}

struct SftpClient::Impl {
  // Strong, so the internals a request needs exist as long as the client does, even after the
  // connection was closed.
  std::shared_ptr<SshConnection::Impl> conn;
  sftp_session sftp = nullptr;  // I/O thread only
  bool closed = false;
};

namespace {

SftpAttrs attrs_of(sftp_attributes a, const std::string& name = {}) {
  SftpAttrs r;
  // Entries of a listing carry their name; the answer to a stat does not, so the path asked for is
  // used.
  r.name = a->name ? a->name : name;
  r.type = a->type;
  // The flags say which fields the server sent. A field without its flag stays unset instead of
  // showing a made-up 0.
  if (a->flags & SSH_FILEXFER_ATTR_SIZE) r.size = a->size;
  if (a->flags & SSH_FILEXFER_ATTR_PERMISSIONS) r.permissions = a->permissions;
  if (a->flags & SSH_FILEXFER_ATTR_ACMODTIME) r.mtime = int64_t(a->mtime);
  return r;
}

[[noreturn]] void sftp_fail(SshConnection::Impl& c, sftp_session sftp, const char* what) {
  // Looked at first, because on a dead transport any request fails and its status would say
  // nothing useful.
  if (!ssh_is_connected(c.s)) throw SshError(SshError::Kind::Lost, "transport lost");
  int st = sftp ? sftp_get_error(sftp) : -1;
  // A failure can come with a status of success or end of file, which would mislead as an error
  // code, so both become -1.
  if (st == SSH_FX_OK || st == SSH_FX_EOF) st = -1;
  throw SftpError(st, what);
}

// One blocking SFTP request on the I/O thread.
template <class R>
R sftp_call(const std::shared_ptr<SftpClient::Impl>& si, std::function<R(SshConnection::Impl&, sftp_session)> fn,
            std::chrono::milliseconds timeout = std::chrono::seconds(BLOCKING_STEP_TIMEOUT_S + 5)) {
  return call_io<R>(
      si->conn,
      [si, fn](SshConnection::Impl& c) -> std::optional<R> {
        if (si->closed || !si->sftp) throw SshError(SshError::Kind::Closed, "SFTP client closed");
        // Blocking mode lets the request finish within this one step. It is limited by the
        // session's 60 seconds, not by the operation's deadline, which is consulted only when a
        // step has no result.
        ssh_set_blocking(c.s, 1);
        // Restored on a throw as well: left blocking, the loop's next channel call could hold up
        // the whole connection.
        struct Restore {
          ssh_session s;
          ~Restore() { ssh_set_blocking(s, 0); }
        } restore{c.s};
        return fn(c, si->sftp);
      },
      timeout);
}

}  // namespace

std::shared_ptr<SftpClient> SshConnection::open_sftp(std::chrono::milliseconds timeout) {
  auto si = std::make_shared<SftpClient::Impl>();
  si->conn = impl_;
  call_io<bool>(
      impl_,
      [si](Impl& c) -> std::optional<bool> {
        ssh_set_blocking(c.s, 1);
        struct Restore {
          ssh_session s;
          ~Restore() { ssh_set_blocking(s, 0); }
        } restore{c.s};
        // Opens the channel and asks for the subsystem; sftp_init() then agrees on the protocol. A
        // client object is returned only when both have succeeded.
        sftp_session sf = sftp_new(c.s);
        if (!sf) {
          if (!ssh_is_connected(c.s)) throw SshError(SshError::Kind::Lost, "transport lost");
          throw SshError(SshError::Kind::ChannelOpen, "SFTP channel refused");
        }
        if (sftp_init(sf) != SSH_OK) {
          // si does not own the session yet, so it is freed here before the throw.
          sftp_free(sf);
          throw SshError(SshError::Kind::Request, "SFTP subsystem refused");
        }
        si->sftp = sf;
        return true;
      },
      timeout);
  return std::shared_ptr<SftpClient>(new SftpClient(si));
}

SftpClient::SftpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

SftpClient::~SftpClient() {
  // A destructor must not throw, least of all while another exception is being handled.
  try {
    close();
  } catch (...) {
  }
}

void SftpClient::close() {
  if (!impl_ || impl_->closed) return;
  // The copy in the request keeps the internals alive until the I/O thread is done with them.
  auto si = impl_;
  try {
    call_io<bool>(
        si->conn,
        [si](SshConnection::Impl& c) -> std::optional<bool> {
          if (si->sftp) {
            if (ssh_is_connected(c.s)) {
              // Freeing sends the channel's close, so it runs in blocking mode on a live
              // connection and without network traffic on a dead one.
              ssh_set_blocking(c.s, 1);
              sftp_free(si->sftp);
              ssh_set_blocking(c.s, 0);
            } else {
              sftp_free(si->sftp);
            }
          }
          si->sftp = nullptr;
          si->closed = true;
          return true;
        },
        std::chrono::seconds(BLOCKING_STEP_TIMEOUT_S + 5));
  } catch (const SshError&) {
    // The connection is gone; libssh freed the session's channels with it.
    si->closed = true;
  }
}

std::string SftpClient::canonicalize(const std::string& path) {
  return sftp_call<std::string>(impl_, [path](SshConnection::Impl& c, sftp_session sf) {
    char* p = sftp_canonicalize_path(sf, path.c_str());
    if (!p) sftp_fail(c, sf, "canonicalize failed");
    // Copied before libssh's string is freed.
    std::string out = p;
    ssh_string_free_char(p);
    return out;
  });
}

std::vector<SftpAttrs> SftpClient::listdir(const std::string& path) {
  // Opening, each batch of entries and closing are separate requests, so a long listing never
  // holds the connection's other channels up for long.
  struct Dir {
    sftp_dir d = nullptr;
  };
  auto dir = std::make_shared<Dir>();
  sftp_call<bool>(impl_, [path, dir](SshConnection::Impl& c, sftp_session sf) {
    dir->d = sftp_opendir(sf, path.c_str());
    if (!dir->d) sftp_fail(c, sf, "opendir failed");
    return true;
  });
  std::vector<SftpAttrs> out;
  bool done = false;
  std::exception_ptr err;
  while (!done && !err) {
    try {
      // Taking done by reference is sound because the call returns only after the step has ended.
      auto batch = sftp_call<std::vector<SftpAttrs>>(impl_, [dir, &done](SshConnection::Impl& c, sftp_session sf) {
        std::vector<SftpAttrs> b;
        // At most 256 entries per step: with 600 entries the steps bring 256, 256 and 88, and the
        // last one also meets the end.
        for (int i = 0; i < 256; ++i) {
          sftp_attributes a = sftp_readdir(sf, dir->d);
          if (!a) {
            // A null entry means the end or a failure, and this test tells them apart; without it
            // a broken listing would look complete.
            if (!sftp_dir_eof(dir->d)) sftp_fail(c, sf, "readdir failed");
            done = true;
            break;
          }
          std::string n = a->name ? a->name : "";
          if (n != "." && n != "..") b.push_back(attrs_of(a));
          sftp_attributes_free(a);
        }
        return b;
      });
      for (auto& a : batch) out.push_back(std::move(a));
    } catch (...) {
      err = std::current_exception();
    }
  }
  try {
    // The handle is closed after a failed listing too, so it does not stay open on the server.
    sftp_call<bool>(impl_, [dir](SshConnection::Impl&, sftp_session) {
      if (dir->d) sftp_closedir(dir->d);
      dir->d = nullptr;
      return true;
    });
  } catch (...) {
    // An error of the listing itself says more than one from the close, so the first is kept.
    if (!err) err = std::current_exception();
  }
  if (err) std::rethrow_exception(err);
  return out;
}

namespace {

SftpAttrs attrs_call(const std::shared_ptr<SftpClient::Impl>& si, const std::string& path,
                     sftp_attributes (*fn)(sftp_session, const char*), const char* what) {
  // Shared by stat() and lstat(), which differ in the libssh function they pass: the first follows
  // a link, the second describes the link itself.
  return sftp_call<SftpAttrs>(si, [path, fn, what](SshConnection::Impl& c, sftp_session sf) {
    sftp_attributes a = fn(sf, path.c_str());
    if (!a) sftp_fail(c, sf, what);
    SftpAttrs r = attrs_of(a, path);
    sftp_attributes_free(a);
    return r;
  });
}

}  // namespace

SftpAttrs SftpClient::stat(const std::string& path) { return attrs_call(impl_, path, sftp_stat, "stat failed"); }

SftpAttrs SftpClient::lstat(const std::string& path) { return attrs_call(impl_, path, sftp_lstat, "lstat failed"); }

void SftpClient::mkdir(const std::string& path, uint32_t mode) {
  sftp_call<bool>(impl_, [path, mode](SshConnection::Impl& c, sftp_session sf) {
    if (sftp_mkdir(sf, path.c_str(), mode) != 0) sftp_fail(c, sf, "mkdir failed");
    return true;
  });
}

void SftpClient::rmdir(const std::string& path) {
  sftp_call<bool>(impl_, [path](SshConnection::Impl& c, sftp_session sf) {
    if (sftp_rmdir(sf, path.c_str()) != 0) sftp_fail(c, sf, "rmdir failed");
    return true;
  });
}

void SftpClient::unlink(const std::string& path) {
  sftp_call<bool>(impl_, [path](SshConnection::Impl& c, sftp_session sf) {
    if (sftp_unlink(sf, path.c_str()) != 0) sftp_fail(c, sf, "unlink failed");
    return true;
  });
}

void SftpClient::rename(const std::string& from, const std::string& to) {
  sftp_call<bool>(impl_, [from, to](SshConnection::Impl& c, sftp_session sf) {
    if (sftp_rename(sf, from.c_str(), to.c_str()) != 0) sftp_fail(c, sf, "rename failed");
    return true;
  });
}

void SftpClient::chmod(const std::string& path, uint32_t mode) {
  sftp_call<bool>(impl_, [path, mode](SshConnection::Impl& c, sftp_session sf) {
    if (sftp_chmod(sf, path.c_str(), mode) != 0) sftp_fail(c, sf, "chmod failed");
    return true;
  });
}

void SftpClient::check_writable(const std::string& path) {
  sftp_call<bool>(impl_, [path](SshConnection::Impl& c, sftp_session sf) {
    // Opened for writing without creating or truncating, so the contents stay as they are and a
    // missing file is an error.
    sftp_file f = sftp_open(sf, path.c_str(), O_WRONLY, 0);
    if (!f) sftp_fail(c, sf, "open failed");
    sftp_close(f);
    return true;
  });
}

namespace {

struct RemoteFile {
  sftp_file f = nullptr;
  // Numbers of the reads sent but not yet answered, oldest first.
  std::deque<uint32_t> inflight;
  bool eof = false;
};

void close_remote(const std::shared_ptr<SftpClient::Impl>& si, const std::shared_ptr<RemoteFile>& rf) {
  // Failures are swallowed: after an error the first one is what the caller should see, and a dead
  // connection has no handle to close.
  try {
    sftp_call<bool>(si, [rf](SshConnection::Impl&, sftp_session) {
      if (rf->f) {
        // Collect the answers still in flight before the handle goes.
        char sink[SFTP_CHUNK];
        while (!rf->inflight.empty()) {
          sftp_async_read(rf->f, sink, SFTP_CHUNK, rf->inflight.front());
          rf->inflight.pop_front();
        }
        sftp_close(rf->f);
      }
      rf->f = nullptr;
      return true;
    });
  } catch (...) {
  }
}

// Closes the descriptor on every way out, including the throws.
struct LocalFd {
  int fd = -1;
  ~LocalFd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

void SftpClient::get(const std::string& remote, const std::string& local, const Progress& progress) {
  auto rf = std::make_shared<RemoteFile>();
  // The remote file is opened first, so a missing one leaves the local file untouched.
  sftp_call<bool>(impl_, [remote, rf](SshConnection::Impl& c, sftp_session sf) {
    rf->f = sftp_open(sf, remote.c_str(), O_RDONLY, 0);
    if (!rf->f) sftp_fail(c, sf, "open failed");
    return true;
  });
  LocalFd out;
  out.fd = ::open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out.fd < 0) {
    // Saved, because the remote close that follows may change errno.
    int e = errno;
    close_remote(impl_, rf);
    throw std::system_error(e, std::generic_category(), "open local file");
  }
  uint64_t moved = 0;
  try {
    // Each round makes one short request and then writes locally on the caller's thread, so a slow
    // disk does not hold up the connection's channels.
    for (;;) {
      // One answer per request, keeping several reads in flight.
      std::string chunk = sftp_call<std::string>(impl_, [rf](SshConnection::Impl& c, sftp_session sf) {
        // Refilled to eight before each answer is taken, until the end is seen.
        while (!rf->eof && rf->inflight.size() < size_t(SFTP_IN_FLIGHT)) {
          int id = sftp_async_read_begin(rf->f, SFTP_CHUNK);
          if (id < 0) sftp_fail(c, sf, "read failed");
          rf->inflight.push_back(uint32_t(id));
        }
        if (rf->inflight.empty()) return std::string();
        std::string buf(SFTP_CHUNK, '\0');
        // Answers are taken in the order of the requests, because the chunks are appended to the
        // local file as they come.
        int n = sftp_async_read(rf->f, buf.data(), SFTP_CHUNK, rf->inflight.front());
        rf->inflight.pop_front();
        if (n < 0) sftp_fail(c, sf, "read failed");
        // No new reads are started after the end, but those already sent must still be answered. A
        // file of 70 KiB gives 32, 32 and 6 KiB, and then empty answers until none is left.
        if (n == 0) rf->eof = true;
        buf.resize(size_t(n));
        return buf;
      });
      if (chunk.empty()) {
        // An empty chunk alone does not end the download; it ends when no read is outstanding
        // either.
        if (rf->inflight.empty()) break;
        continue;
      }
      for (size_t off = 0; off < chunk.size();) {
        // May write less than asked, so the offset moves by what was really written.
        ssize_t w = ::write(out.fd, chunk.data() + off, chunk.size() - off);
        if (w < 0) {
          if (errno == EINTR) continue;
          throw std::system_error(errno, std::generic_category(), "write local file");
        }
        off += size_t(w);
      }
      moved += chunk.size();
      // Gets the running total, not the size of the last chunk. It is called on the caller's
      // thread, and an exception from it ends the transfer through the catch below.
      if (progress) progress(moved);
    }
  } catch (...) {
    close_remote(impl_, rf);
    throw;
  }
  close_remote(impl_, rf);
}

void SftpClient::put(const std::string& local, const std::string& remote, const Progress& progress) {
  LocalFd in;
  // The local file is opened first, so an unreadable one does not empty the remote file.
  in.fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) throw std::system_error(errno, std::generic_category(), "open local file");
  auto rf = std::make_shared<RemoteFile>();
  sftp_call<bool>(impl_, [remote, rf](SshConnection::Impl& c, sftp_session sf) {
    rf->f = sftp_open(sf, remote.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!rf->f) sftp_fail(c, sf, "open failed");
    return true;
  });
  uint64_t moved = 0;
  try {
    std::string buf(SFTP_CHUNK, '\0');
    for (;;) {
      ssize_t n = ::read(in.fd, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "read local file");
      }
      if (n == 0) break;
      // The request gets its own copy, cut to the bytes read; the last piece of a file is usually
      // shorter than the buffer.
      std::string piece = buf.substr(0, size_t(n));
      sftp_call<bool>(impl_, [rf, piece](SshConnection::Impl& c, sftp_session sf) {
        size_t off = 0;
        while (off < piece.size()) {
          // May accept less than offered, so the loop sends the rest. Taking nothing counts as a
          // failure, or it would never end.
          ssize_t w = sftp_write(rf->f, piece.data() + off, piece.size() - off);
          if (w <= 0) sftp_fail(c, sf, "write failed");
          off += size_t(w);
        }
        return true;
      });
      moved += uint64_t(n);
      if (progress) progress(moved);
    }
  } catch (...) {
    close_remote(impl_, rf);
    throw;
  }
  close_remote(impl_, rf);
  struct ::stat lst{};
  // Asks the open descriptor, so the size belongs to the file that was read even if its path now
  // names another.
  if (::fstat(in.fd, &lst) != 0) throw std::system_error(errno, std::generic_category(), "stat local file");
  auto a = stat(remote);
  // Close errors are swallowed above, so the size is what shows whether the upload arrived whole.
  // A server that reports no size fails the test too, as does a local file that grew after its end
  // was read.
  if (!a.size || *a.size != uint64_t(lst.st_size)) throw SftpError(-1, "remote size differs after upload");
}

}  // namespace qv::term
