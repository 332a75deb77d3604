// Channels: opening a channel in steps on the I/O thread, and the SshChannel API over the channel's
// shared buffers.
#include <poll.h>
#include <unistd.h>

#include "term/ssh/io.hpp"

namespace qv::term {

// A state still held here was never handed out, because the last line of step() moves it away; its
// descriptor is then closed under st->m, the lock that guards efd.
ChannelOpen::~ChannelOpen() {
  if (st) {
    std::lock_guard lk(st->m);
    if (st->efd >= 0) ::close(st->efd);
    st->efd = -1;
  }
}

// Goes as far as it can in one call: each stage that succeeds falls through to the next, and
// SSH_AGAIN returns null with the stage kept, so the next call repeats the same request. A refusal
// throws and leaves ch set for abandon().
std::shared_ptr<ChannelState> ChannelOpen::step(SshConnection::Impl& c) {
  if (stage == 0) {
    ch = ssh_channel_new(c.s);
    if (!ch) throw SshError(SshError::Kind::Protocol, "cannot create channel");
    st = c.make_state(ch, req.kind == ChannelRequest::Shell);
    st->awaits_exit = req.kind != ChannelRequest::Direct;
    stage = 1;
  }
  if (stage == 1) {
    int rc = req.kind == ChannelRequest::Direct
                 ? ssh_channel_open_forward(ch, req.host.c_str(), req.port, req.orig_host.c_str(), req.orig_port)
                 : ssh_channel_open_session(ch);
    if (rc == SSH_AGAIN) return nullptr;
    if (rc != SSH_OK) {
      // A dead transport also shows up as a failed open, so the connection is checked first to
      // report Lost rather than a refusal.
      if (!ssh_is_connected(c.s)) throw SshError(SshError::Kind::Lost, "transport lost");
      throw SshError(SshError::Kind::ChannelOpen, "channel open refused: " + ssh_err(c.s));
    }
    // Shell runs stages 0, 1, 2, 3, 9, Exec 0, 1, 4, 9 and Direct 0, 1, 9, since a direct channel
    // needs no further request once it is open.
    stage = req.kind == ChannelRequest::Shell ? 2 : req.kind == ChannelRequest::Exec ? 4 : 9;
  }
  if (stage == 2) {
    int rc = ssh_channel_request_pty_size(ch, req.term.c_str(), req.cols, req.rows);
    if (rc == SSH_AGAIN) return nullptr;
    if (rc != SSH_OK) throw SshError(SshError::Kind::Request, "pty request refused");
    stage = 3;
  }
  if (stage == 3) {
    int rc = ssh_channel_request_shell(ch);
    if (rc == SSH_AGAIN) return nullptr;
    if (rc != SSH_OK) throw SshError(SshError::Kind::Request, "shell request refused");
    stage = 9;
  }
  if (stage == 4) {
    int rc = ssh_channel_request_exec(ch, req.command.c_str());
    if (rc == SSH_AGAIN) return nullptr;
    if (rc != SSH_OK) throw SshError(SshError::Kind::Request, "exec request refused");
    stage = 9;
  }
  // Clearing ch and moving st out passes ownership to the caller: a later abandon() finds no
  // channel to free and the destructor no descriptor to close.
  ch = nullptr;
  return std::move(st);
}

void ChannelOpen::abandon() {
  // Not handed out (refused, timed out, lost): release the libssh channel here, on the I/O thread.
  if (ch) {
    // The state is absent only when make_state threw after the channel was created; the bare
    // channel is then freed on its own.
    if (st) free_channel(ch, *st);
    else ssh_channel_free(ch);
  }
  ch = nullptr;
}

// Blocks the caller while the I/O thread repeats ChannelOpen::step; an empty optional means not
// finished yet. A bridge_fd of 0 or more ties the channel to that socket with a stall limit of
// zero, which service_bridge takes as no limit.
std::shared_ptr<ChannelState> open_channel(const std::shared_ptr<SshConnection::Impl>& impl, ChannelRequest req,
                                           std::chrono::milliseconds timeout, int bridge_fd) {
  // Shared by both lambdas, so the cleanup abandons the very opening that the steps were working
  // on.
  auto open = std::make_shared<ChannelOpen>(std::move(req));
  return call_io<std::shared_ptr<ChannelState>>(
      impl,
      [open, bridge_fd](SshConnection::Impl& c) -> std::optional<std::shared_ptr<ChannelState>> {
        auto st = open->step(c);
        if (!st) return std::nullopt;
        c.channels.push_back(st);
        // Bridged before the first byte is read, so nothing lands in the channel's own buffer.
        if (bridge_fd >= 0) c.bridge(*st, bridge_fd, 0, std::chrono::milliseconds(0));
        return st;
      },
      timeout, false, [open](SshConnection::Impl&) { open->abandon(); });
}

SshChannel::SshChannel(std::shared_ptr<ChannelState> st) : st_(std::move(st)) {}

SshChannel::~SshChannel() = default;

int SshChannel::fileno() const {
  std::lock_guard lk(st_->m);
  return st_->efd;
}

void SshChannel::setblocking(bool flag) { settimeout(flag ? std::nullopt : std::optional<double>(0.0)); }

// Applies from the next call on: a wait already under way got its limit by value and keeps it.
void SshChannel::settimeout(std::optional<double> seconds) {
  std::lock_guard lk(st_->m);
  st_->timeout = seconds;
}

void wake_conn(ChannelState& st) {
  if (auto c = st.conn.lock()) c->wake();
}

namespace {

// wait_locked: waits (within the channel's time limit) until pred holds; false when the time ran out.
template <class Pred>
bool wait_locked(ChannelState& st, std::unique_lock<std::mutex>& lk, std::optional<double> limit, Pred pred) {
  // Tested before the limit, so a non-blocking call still succeeds when data is already there;
  // with a limit of 0 and nothing buffered it fails without sleeping.
  if (pred()) return true;
  if (limit && *limit <= 0) return false;
  if (!limit) {
    st.cv.wait(lk, pred);
    return true;
  }
  return st.cv.wait_for(lk, std::chrono::duration<double>(*limit), pred);
}

// Cuts up to n bytes off the front of buf; the caller holds st.m. It only reports through woke
// that reading may resume, so the wake can follow once the lock is released.
std::string take(ChannelState& st, std::string& buf, size_t n, bool& woke) {
  size_t k = std::min(n, buf.size());
  std::string out = buf.substr(0, k);
  buf.erase(0, k);
  // Resuming only below half of IN_LIMIT keeps a reader that takes small pieces from waking the
  // I/O thread on every call.
  if (st.paused && buf.size() < IN_LIMIT / 2) {
    st.paused = false;
    woke = true;
  }
  return out;
}

}  // namespace

std::string SshChannel::recv(size_t n) {
  bool woke = false;
  std::string out;
  {
    std::unique_lock lk(st_->m);
    if (!wait_locked(*st_, lk, st_->timeout, [&] { return st_->readable_locked(); })) throw ChannelTimeout();
    // The order of these tests is the contract: buffered bytes come out before any end is
    // reported, and a local close outranks the remote end of stream.
    if (!st_->in.empty()) {
      out = take(*st_, st_->in, n, woke);
      // The descriptor stays signalled while anything readable remains, so an event loop that read
      // only part of the data is called again.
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

// Leaves the descriptor's signal alone. Unlike recv, it tests eof before closed, so a stream that
// had ended still gives an empty result after close().
std::string SshChannel::recv_stderr(size_t n) {
  bool woke = false;
  std::string out;
  {
    std::unique_lock lk(st_->m);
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

size_t SshChannel::send(std::string_view data) {
  size_t k;
  {
    std::unique_lock lk(st_->m);
    auto dead = [&] { return st_->lost || st_->closed || st_->want_eof; };
    // The test for empty data lets an empty send return 0 at once even when the queue is full.
    if (!wait_locked(*st_, lk, st_->timeout, [&] { return dead() || st_->out.size() < OUT_LIMIT || data.empty(); })) {
      if (st_->timeout && *st_->timeout <= 0) return 0;
      throw ChannelTimeout();
    }
    if (st_->lost) throw SshError(SshError::Kind::Lost, "transport lost");
    if (st_->closed || st_->want_eof) throw SshError(SshError::Kind::Closed, "channel closed");
    // With 10 bytes of room and 25 offered, k is 10 and the caller must offer the other 15 again.
    // The inner min stops the unsigned subtraction from wrapping if the queue is over its limit.
    k = std::min(data.size(), OUT_LIMIT - std::min(OUT_LIMIT, st_->out.size()));
    st_->out.append(data.substr(0, k));
  }
  if (k) wake_conn(*st_);
  return k;
}

// One deadline covers all rounds and the channel's own time limit is ignored: with 1000 ms, a
// first wait of 700 leaves 300 for the rest. Bytes queued before a throw stay queued.
void SshChannel::send_all(std::string_view data, std::chrono::milliseconds timeout) {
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
      // The wait has just proved, under the same lock, that there is room, so k is at least 1 and
      // every round makes progress.
      k = std::min(data.size(), OUT_LIMIT - st_->out.size());
      st_->out.append(data.substr(0, k));
    }
    data.remove_prefix(k);
    wake_conn(*st_);
  }
}

void SshChannel::shutdown_write() {
  {
    std::lock_guard lk(st_->m);
    // From here on send and send_all throw Closed, so nothing can be queued behind the end of
    // data.
    st_->want_eof = true;
  }
  wake_conn(*st_);
}

void SshChannel::resize_pty(int cols, int rows) {
  {
    std::lock_guard lk(st_->m);
    if (st_->lost) throw SshError(SshError::Kind::Lost, "transport lost");
    if (st_->closed) throw SshError(SshError::Kind::Closed, "channel closed");
    // Queued rather than applied, because only the I/O thread may call libssh.
    st_->pending_resize.emplace_back(cols, rows);
  }
  wake_conn(*st_);
}

void SshChannel::close() {
  {
    std::lock_guard lk(st_->m);
    // Both conditions are needed: end_connection sets closed without touching the descriptor, and
    // a later close() must still release it.
    if (st_->closed && st_->efd < 0) return;
    st_->closed = true;
    if (st_->efd >= 0) ::close(st_->efd);
    st_->efd = -1;
    // Threads asleep in recv or send test their condition again and fail with Closed instead of
    // sleeping out their limit.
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
  return st_->exit_ready ? st_->exit_status : -1;
}

// Both buffers count: with eof set and 3 bytes left in err this is still false.
bool SshChannel::at_eof() const {
  std::lock_guard lk(st_->m);
  return st_->eof && st_->in.empty() && st_->err.empty();
}

bool SshChannel::transport_lost() const {
  std::lock_guard lk(st_->m);
  return st_->lost;
}

// Uses its own limit, not the one from settimeout, and consumes nothing.
bool SshChannel::wait_readable(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(st_->m);
  return st_->cv.wait_for(lk, timeout, [&] { return st_->readable_locked(); });
}

}  // namespace qv::term
