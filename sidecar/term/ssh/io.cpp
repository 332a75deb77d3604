// The I/O loop of a connection: its own thread polls the session, the wake-up descriptor and the
// bridged sockets, steps the posted requests, moves channel data between libssh and the channel
// buffers, sends keep-alives, and on the end releases everything and fails what is still waiting.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <typeinfo>

#include "core/logging.hpp"
#include "term/ssh/io.hpp"

namespace qv::term {

void SshConnection::Impl::run() {
  try {
    loop();
  } catch (const std::exception& e) {
    // Nothing may escape the I/O thread: the connection ends, and its channels report the loss.
    log::get("quorvane.term")->warn("SSH I/O thread failed: {}", typeid(e).name());
    mark_all_lost();
  }
  shutdown_io();
}

void SshConnection::Impl::release_channel(ChannelState& st) {
  release_bridge(st);
  if (st.ch) {
    if (!lost && ssh_is_connected(s)) ssh_channel_close(st.ch);
    free_channel(st.ch, st);
    st.ch = nullptr;
  }
}

void SshConnection::Impl::mark_all_lost() {
  lost = true;
  for (auto& st : channels) {
    {
      std::lock_guard lk(st->m);
      st->lost = true;
      st->signal_locked();
    }
    release_bridge(*st);
  }
  close_listeners();
}

void SshConnection::Impl::shutdown_io() {
  std::deque<std::unique_ptr<Op>> rest;
  {
    std::lock_guard lk(mu);
    finished = true;
    rest.swap(incoming);
  }
  auto err = std::make_exception_ptr(
      SshError(lost ? SshError::Kind::Lost : SshError::Kind::Closed, lost ? "transport lost" : "connection closed"));
  for (auto& op : ops) {
    op->fail(err);
    op->end(*this);
  }
  ops.clear();
  for (auto& op : rest) op->fail(err);
  release_sftp();  // before the session, which holds their channels
  for (auto& st : channels) {
    {
      std::lock_guard lk(st->m);
      st->lost = true;  // every channel ends with the connection
      st->signal_locked();
    }
    release_channel(*st);
  }
  channels.clear();
  close_listeners();
  if (s) {
    // When the transport fails, libssh closes the socket itself and then holds no descriptor; the
    // number may already belong to another file of this process, so it is not closed again here.
    if (ssh_get_fd(s) == SSH_INVALID_SOCKET) sock = -1;
    if (!lost && ssh_is_connected(s)) ssh_disconnect(s);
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
    dispatch_cv.notify_all();
  }
}

void SshConnection::Impl::service_channel(ChannelState& st) {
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
        room = dst.size() >= IN_LIMIT ? 0 : IN_LIMIT - dst.size();
        if (room == 0) {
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
      size_t n = std::min<size_t>({st.out.size(), win, CHUNK});
      if (n > 0) {
        int w = ssh_channel_write(st.ch, st.out.data(), uint32_t(n));
        if (w > 0) {
          st.out.erase(0, size_t(w));
          st.cv.notify_all();
        }
      }
    }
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
  if (ended && ssh_channel_poll(st.ch, 0) <= 0 && ssh_channel_poll(st.ch, 1) <= 0) {
    std::lock_guard lk(st.m);
    if (!st.eof) {
      st.eof = true;
      st.signal_locked();
    }
  }
}

void SshConnection::Impl::start_dispatcher_locked() {
  if (dispatcher_started) return;
  dispatcher_started = true;
  dispatcher = std::thread([self = shared_from_this()] {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lk(self->mu);
        self->dispatch_cv.wait(lk, [&] { return !self->dispatch_q.empty() || self->finished || self->stopping; });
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
    ssh_channel ch = ssh_channel_open_forward_port(s, 0, &dport, &orig, &oport);
    if (!ch) break;
    std::string origin = orig ? orig : "";
    ssh_string_free_char(orig);
    std::shared_ptr<ChannelState> st;
    try {
      st = adopt(ch, false);
    } catch (...) {
      ssh_channel_close(ch);
      ssh_channel_free(ch);
      continue;
    }
    if (route_incoming(st, dport)) continue;
    std::lock_guard lk(mu);
    if (!forward_handler) {
      st->closed = true;
      continue;  // released by the loop
    }
    auto h = forward_handler;
    start_dispatcher_locked();
    dispatch_q.push_back([h, st, origin, oport, dport] { h(std::make_shared<SshChannel>(st), origin, oport, dport); });
    dispatch_cv.notify_all();
  }
}

int SshConnection::Impl::wait_ms() const {
  if (lost) return -1;  // nothing moves any more: only a request or the close wakes the thread
  auto now = Clock::now();
  auto until = Clock::time_point::max();
  if (keepalive.count() > 0) until = next_keepalive;
  for (auto& op : ops) until = std::min(until, std::min(op->deadline, now + OPS_RECHECK));
  for (auto& st : channels) {
    if (st->connecting) until = std::min(until, st->connecting->deadline);
    if (st->bridge_fd >= 0 && !st->to_fd.empty() && st->stall_limit.count() > 0)
      until = std::min(until, st->stalled_since + st->stall_limit);
  }
  if (until == Clock::time_point::max()) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
  return int(std::clamp<long>(left, 0, 24L * 3600 * 1000));
}

void SshConnection::Impl::loop() {
  next_keepalive = Clock::now() + keepalive;
  bool again = false;  // something may be left to move: poll without waiting
  while (!stopping) {
    int timeout_ms = again ? 0 : wait_ms();
    again = false;
    int prc = SSH_OK;
    if (lost) {
      pollfd pfd{wake_fd, POLLIN, 0};
      ::poll(&pfd, 1, timeout_ms);
    } else {
      prc = ssh_event_dopoll(ev, timeout_ms);
    }
    {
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
    activity = false;
    accept_local();
    // Requests: every channel request steps; global requests one at a time, in order.
    bool global_seen = false, finished_one = false;
    for (auto it = ops.begin(); it != ops.end();) {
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
        finished_one = true;
      } else {
        ++it;
      }
    }
    accept_forwarded();
    for (size_t i = 0; i < channels.size(); ++i) {
      auto st = channels[i];
      auto closed = [&] {
        std::lock_guard lk(st->m);
        return st->closed;
      };
      if (!closed()) {
        if (st->connecting) step_connect(*st);
        else if (st->bridge_fd >= 0) service_bridge(*st);
        else service_channel(*st);
      }
      if (closed()) {
        release_channel(*st);
        channels.erase(channels.begin() + long(i));
        --i;
      }
    }
    if (!ssh_is_connected(s)) {
      mark_all_lost();
      continue;
    }
    if (keepalive.count() > 0 && Clock::now() >= next_keepalive) {
      ssh_send_ignore(s, "");
      next_keepalive = Clock::now() + keepalive;
    }
    // libssh read packets inside the calls above (a channel's read takes in the next channel's data,
    // a request's reply may arrive while another steps): go round again before waiting.
    again = activity || (finished_one && !ops.empty());
  }
}

}  // namespace qv::term
