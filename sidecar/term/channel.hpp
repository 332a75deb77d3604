// TerminalChannel: what every terminal transport (SSH shell channel, Telnet, local pseudo-terminal,
// Windows pseudo-console) offers to the bridge and the openers. Nothing else of a channel is used.
#pragma once
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qv::term {

// WouldBlock: no data can be read or written now; try again at the next readiness event.
struct WouldBlock : std::runtime_error {
  WouldBlock() : std::runtime_error("would block") {}
};

// ChannelError: the transport failed (a dead socket, a failed write).
struct ChannelError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class TerminalChannel {
 public:
  virtual ~TerminalChannel() = default;
  // fileno: a descriptor the event loop can watch for readability.
  virtual int fileno() = 0;
  // wants_write: the channel reads nothing until bytes it queued for the peer have left; the next
  // event to wait for on fileno is writability, not readability (then recv is called as usual).
  virtual bool wants_write() { return false; }
  virtual void setblocking(bool flag) = 0;
  // settimeout: time-out of blocking calls in seconds (negative: none).
  virtual void settimeout(double seconds) = 0;
  // recv: up to n bytes of terminal output. Throws WouldBlock when nothing is available now (also
  // when only protocol bytes were consumed); returns empty text at the end of the stream; throws
  // anything else on failure.
  virtual std::string recv(size_t n) = 0;
  // send: how many leading input bytes were taken; 0 (or WouldBlock) means offer the same bytes
  // again later; a dead transport throws.
  virtual size_t send(std::string_view data) = 0;
  // resize_pty: new size in columns and rows; callers ignore its failures.
  virtual void resize_pty(int width, int height) = 0;
  // close: releases the transport; safe on a broken one and when called twice.
  virtual void close() = 0;
  // SSH shell channels only: whether an exit status arrived (without waiting), and that status.
  virtual bool exit_status_ready() { return false; }
  virtual int recv_exit_status() { return -1; }
};

}  // namespace qv::term
