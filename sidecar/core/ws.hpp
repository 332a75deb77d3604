// A small WebSocket server over Boost.Beast for the two loopback listeners (control channel and
// terminal data channel). Everything Beast stays in ws.cpp; callers see coroutines only.
// One write is in flight per connection: sends and the close frame go through one queue.
// Admission is the handlers' (a token in the first message); before it the listener itself refuses
// what no page of ours sends: a handshake from a foreign web origin, and a first message larger than
// FIRST_MESSAGE_MAX.
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/async.hpp"

namespace qv {

// The largest first message of a connection. It only carries a token (the control channel's
// {"token": ...} is about 80 bytes, the data channel's handshake about 150): a client that has not
// shown a token yet must not make the backend buffer the full message size, which 50 connections
// at once would turn into gigabytes.
constexpr size_t FIRST_MESSAGE_MAX = 4096;
// The largest later message: big enough for any request of the namespaces.
constexpr size_t MAX_MESSAGE = 64 * 1024 * 1024;

// origin_allowed: whether a WebSocket handshake carrying this Origin header may go on. Only the
// page's own origins pass: the desktop program's "quorvane://localhost" and a page served over
// plain http from a loopback address (127.0.0.0/8, [::1]) at any port, which is how the page is
// tested in a browser. A browser always sends the Origin of the page that opens the socket, so a
// web page elsewhere cannot reach the backend; clients that send no Origin are not browsers and
// are left to the token check.
bool origin_allowed(std::string_view origin);

class WsConn : public std::enable_shared_from_this<WsConn> {
 public:
  struct Message {
    std::string data;
    bool binary = false;
  };
  virtual ~WsConn() = default;
  // read: the next message, or none once the connection is closed or failed. The first message
  // may hold at most FIRST_MESSAGE_MAX bytes, later ones MAX_MESSAGE: a first message past its
  // limit is not read further and gives none with the connection still open, so that the
  // handler's refusal (close with its code) reaches the peer.
  virtual awaitable<std::optional<Message>> read() = 0;
  // send: queues one message and completes when it was written (true) or dropped because the
  // connection is closing or gone (false). Waits while the peer's flow control holds it back.
  virtual awaitable<bool> send(std::string data, bool binary) = 0;
  // close: queues the close frame once (later calls do nothing) behind the messages already queued
  // and completes at once: the closing handshake goes on in the background and a peer that never
  // answers it is dropped after CLOSE_TIMEOUT.
  virtual awaitable<void> close(uint16_t code, std::string reason) = 0;
  // abort: ends the connection at once for a peer that broke a limit: every queued message is
  // dropped (its send completes with false) and the close frame (code, reason) is sent when no
  // write is under way; when one is (the peer is not reading), the socket is closed instead, as no
  // close frame could pass it. Later calls, and calls after close(), end the socket alike.
  virtual void abort(uint16_t code, std::string reason) = 0;
  // queued_bytes: the bytes of messages queued and not yet written (the one being written included).
  virtual size_t queued_bytes() const = 0;
  // closing: close() or abort() was called or the connection ended.
  virtual bool closing() const = 0;
  // The close code and reason the peer sent, once a read ended on a close frame.
  virtual std::optional<uint16_t> peer_close_code() const = 0;
};

// A listener. Destroying it stops accepting too; it is destroyed on the event loop's thread while
// the loop still exists (its owner disposes of it in the ordered teardown).
class WsServer {
 public:
  using Handler = std::function<awaitable<void>(std::shared_ptr<WsConn>)>;
  virtual ~WsServer() = default;
  virtual uint16_t port() const = 0;
  // stop: stops accepting; open connections stay.
  virtual void stop() = 0;
};

// first_message: the connection's first message when it comes within limit; past the limit none,
// and the connection is closed with (code, reason).
awaitable<std::optional<WsConn::Message>> first_message(std::shared_ptr<WsConn> conn, std::chrono::milliseconds limit,
                                                        uint16_t code, std::string reason);

// listen_ws: listens on 127.0.0.1 at port 0 (system-chosen) on the event loop; each accepted and
// upgraded connection runs handler as a task of its own. A handshake whose Origin is refused by
// origin_allowed (or that carries more than one Origin) is answered 403 and closed before any
// handler runs. Throws on bind failure.
std::unique_ptr<WsServer> listen_ws(WsServer::Handler handler);

}  // namespace qv
