// The socket-to-channel bridge: the I/O thread moves bytes both ways between a channel and a socket
// it owns, within the channel's window and the socket's room, and never lets one direction wait on
// the other. It carries a jump host's tunnel and every forwarded connection: the local forwards'
// listeners and the connects of incoming remote-forward channels run on the same thread.
//
// A socket's end of data becomes the channel's end of data once every byte queued for the channel is
// out; the connection ends when the channel has ended and its last bytes reached the socket, or when
// writing to the socket fails (or stalls past the connection's limit).
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "term/ssh/io.hpp"

namespace qv::term {

namespace {

int on_ready(socket_t, int, void*) {
  return 0;  // the loop services every bridge after each poll
}

void nodelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// end_connection: the bridged connection is over; the loop releases the channel and the socket.
void end_connection(ChannelState& st) {
  std::lock_guard lk(st.m);
  st.closed = true;
}

// AcceptOp: a connection accepted by a local forward, waiting for its direct-tcpip channel.
struct AcceptOp : Op {
  AcceptOp(ChannelRequest req, int fd, uint64_t forward) : open(std::move(req)), fd(fd), forward(forward) {}
  ~AcceptOp() override {
    if (fd >= 0) ::close(fd);
  }
  bool step(SshConnection::Impl& c) override {
    try {
      auto st = open.step(c);
      if (!st) return Clock::now() >= deadline;  // timed out: the accepted socket closes
      c.channels.push_back(st);
      c.bridge(*st, std::exchange(fd, -1), forward, std::chrono::milliseconds(0));
      if (!c.forward_live(forward)) end_connection(*st);  // stopped while the channel opened
    } catch (const std::exception&) {
      // Refused or lost: just this connection ends.
    }
    return true;
  }
  void fail(std::exception_ptr) override {}
  void end(SshConnection::Impl&) override { open.abandon(); }
  ChannelOpen open;
  int fd;
  uint64_t forward;
};

}  // namespace

void SshConnection::Impl::bridge(ChannelState& st, int fd, uint64_t forward, std::chrono::milliseconds stall_limit) {
  st.bridge_fd = fd;
  st.forward = forward;
  st.stall_limit = stall_limit;
  {
    std::lock_guard lk(st.m);
    if (st.efd >= 0) ::close(st.efd);
    st.efd = -1;
  }
  watch_bridge(st, POLLIN);
  activity = true;  // bytes may already wait in the channel
}

void SshConnection::Impl::watch_bridge(ChannelState& st, short events) {
  if (events == st.bridge_events) return;
  if (st.bridge_events) ssh_event_remove_fd(ev, st.bridge_fd);
  if (events) ssh_event_add_fd(ev, st.bridge_fd, events, on_ready, nullptr);
  st.bridge_events = events;
}

void SshConnection::Impl::release_bridge(ChannelState& st) {
  if (st.connecting) {
    if (st.connecting->fd >= 0) {
      ssh_event_remove_fd(ev, st.connecting->fd);
      ::close(st.connecting->fd);
    }
    st.connecting.reset();
  }
  if (st.bridge_fd < 0) return;
  watch_bridge(st, 0);
  ::close(st.bridge_fd);
  st.bridge_fd = -1;
}

void SshConnection::Impl::service_bridge(ChannelState& st) {
  if (!st.ch || st.bridge_fd < 0) return;
  char buf[CHUNK];
  auto now = Clock::now();
  // Channel to socket.
  for (;;) {
    if (!st.to_fd.empty()) {
      ssize_t w = ::send(st.bridge_fd, st.to_fd.data(), st.to_fd.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) {
        st.to_fd.erase(0, size_t(w));
        st.stalled_since = now;
      } else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        end_connection(st);
        return;
      }
      if (!st.to_fd.empty()) break;  // the socket is full: wait until it takes more
    }
    int n = ssh_channel_read_nonblocking(st.ch, buf, sizeof buf, 0);
    if (n <= 0) break;
    st.to_fd.assign(buf, size_t(n));
    st.stalled_since = now;
  }
  if (!st.to_fd.empty() && st.stall_limit.count() > 0 && now - st.stalled_since >= st.stall_limit) {
    end_connection(st);
    return;
  }
  if (!ssh_is_connected(s)) return;
  if (st.to_fd.empty() && (ssh_channel_is_eof(st.ch) || ssh_channel_is_closed(st.ch))) {
    end_connection(st);
    return;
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
    if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) st.bridge_rd_eof = true;
    break;
  }
  if (st.bridge_rd_eof && st.to_ch.empty() && !st.eof_sent) {
    st.eof_sent = true;
    ssh_channel_send_eof(st.ch);
  }
  short want = short((st.to_ch.empty() && !st.bridge_rd_eof ? POLLIN : 0) | (st.to_fd.empty() ? 0 : POLLOUT));
  watch_bridge(st, want);
}

// ---------------------------------------------------------------------------------------------
// Local forwards: listeners on the I/O thread.

void SshConnection::Impl::accept_local() {
  for (size_t i = 0; i < listeners.size(); ++i) {
    Listener& l = listeners[i];
    for (;;) {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      int fd = ::accept4(l.fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          // The listener failed: the forward accepts nothing more (its live connections go on).
          ssh_event_remove_fd(ev, l.fd);
          ::close(l.fd);
          l.fd = -1;
        }
        break;
      }
      nodelay(fd);
      char host[NI_MAXHOST] = "", serv[NI_MAXSERV] = "";
      ::getnameinfo(reinterpret_cast<sockaddr*>(&peer), len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV);
      ChannelRequest req;
      req.kind = ChannelRequest::Direct;
      req.host = l.host;
      req.port = l.port;
      req.orig_host = host;
      req.orig_port = std::atoi(serv);
      auto op = std::make_unique<AcceptOp>(std::move(req), fd, l.id);
      op->deadline = Clock::now() + l.open_timeout;
      ops.push_back(std::move(op));
    }
  }
  std::erase_if(listeners, [](const Listener& l) { return l.fd < 0; });
}

void SshConnection::Impl::close_listeners() {
  for (auto& l : listeners) {
    if (ev) ssh_event_remove_fd(ev, l.fd);
    ::close(l.fd);
  }
  listeners.clear();
  routes.clear();
}

// ---------------------------------------------------------------------------------------------
// Remote forwards: incoming channels connected to their local target on the I/O thread.

bool SshConnection::Impl::route_incoming(const std::shared_ptr<ChannelState>& st, int server_port) {
  auto it = routes.find(server_port);
  if (it == routes.end()) return false;
  auto bc = std::make_unique<BridgeConnect>();
  bc->targets = it->second.targets;
  bc->deadline = Clock::now() + it->second.timeout;
  bc->stall_limit = it->second.timeout;
  st->forward = it->second.id;
  {
    // No user will read this channel: its bytes go to the socket once connected.
    std::lock_guard lk(st->m);
    if (st->efd >= 0) ::close(st->efd);
    st->efd = -1;
  }
  st->connecting = std::move(bc);
  step_connect(*st);
  return true;
}

void SshConnection::Impl::step_connect(ChannelState& st) {
  BridgeConnect& bc = *st.connecting;
  auto fail = [&] { end_connection(st); };
  if (!forward_live(st.forward)) return fail();
  for (;;) {
    if (bc.fd >= 0) {
      pollfd p{bc.fd, POLLOUT, 0};
      if (::poll(&p, 1, 0) == 0) {
        if (Clock::now() >= bc.deadline) return fail();
        return;  // still connecting: the loop watches the socket
      }
      int soerr = 0;
      socklen_t sl = sizeof soerr;
      ::getsockopt(bc.fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
      ssh_event_remove_fd(ev, bc.fd);
      int fd = std::exchange(bc.fd, -1);
      if (soerr == 0) {
        auto stall = bc.stall_limit;
        st.connecting.reset();
        nodelay(fd);
        bridge(st, fd, st.forward, stall);
        return;
      }
      ::close(fd);
    }
    if (bc.next >= bc.targets.size() || Clock::now() >= bc.deadline) return fail();
    auto& [addr, len] = bc.targets[bc.next++];
    int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) continue;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0 || errno == EINPROGRESS) {
      bc.fd = fd;
      ssh_event_add_fd(ev, fd, POLLOUT, on_ready, nullptr);
      continue;  // tells at once whether it already connected
    }
    ::close(fd);
  }
}

// ---------------------------------------------------------------------------------------------
// Forwards as a whole.

bool SshConnection::Impl::forward_live(uint64_t id) const {
  for (auto& l : listeners)
    if (l.id == id) return true;
  for (auto& [port, r] : routes)
    if (r.id == id) return true;
  return false;
}

void SshConnection::Impl::stop_forward(uint64_t id) {
  for (auto it = listeners.begin(); it != listeners.end();) {
    if (it->id == id) {
      ssh_event_remove_fd(ev, it->fd);
      ::close(it->fd);
      it = listeners.erase(it);
    } else {
      ++it;
    }
  }
  std::erase_if(routes, [id](const auto& r) { return r.second.id == id; });
  for (auto& st : channels)
    if (st->forward == id) end_connection(*st);
}

}  // namespace qv::term
