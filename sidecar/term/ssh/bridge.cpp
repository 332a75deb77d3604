// The socket-to-channel bridge: the I/O thread moves bytes both ways between a channel and a socket
// it owns, within the channel's window and the socket's room.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "term/ssh/io.hpp"

namespace qv::term {

void SshConnection::Impl::service_bridge(ChannelState& st, bool& fast) {
  if (!st.ch || st.bridge_fd < 0) return;
  char buf[CHUNK];
  // Channel to socket.
  for (;;) {
    if (!st.to_fd.empty()) {
      ssize_t w = ::send(st.bridge_fd, st.to_fd.data(), st.to_fd.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) st.to_fd.erase(0, size_t(w));
      else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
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
    st.to_fd.assign(buf, size_t(n));
  }
  if (!ssh_is_connected(s)) return;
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
    if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) st.bridge_rd_eof = true;
    break;
  }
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
  if (st.bridge_wr_shut && st.bridge_rd_eof) {
    std::lock_guard lk(st.m);
    st.closed = true;
  }
}

}  // namespace qv::term
