// A small WebSocket server over Boost.Beast for the two loopback listeners (control channel and
// terminal data channel). Everything Beast stays in ws.cpp; callers see coroutines only.
// One write is in flight per connection: sends and the close frame go through one queue.
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/async.hpp"

namespace qv {

class WsConn : public std::enable_shared_from_this<WsConn> {
 public:
  struct Message {
    std::string data;
    bool binary = false;
  };
  virtual ~WsConn() = default;
  // read: the next message, or none once the connection is closed or failed.
  virtual awaitable<std::optional<Message>> read() = 0;
  // send: queues one message and completes when it was written (true) or dropped because the
  // connection is closing or gone (false). Waits while the peer's flow control holds it back.
  virtual awaitable<bool> send(std::string data, bool binary) = 0;
  // close: queues the close frame once (later calls do nothing) behind the messages already queued
  // and completes at once: the closing handshake goes on in the background and a peer that never
  // answers it is dropped after CLOSE_TIMEOUT.
  virtual awaitable<void> close(uint16_t code, std::string reason) = 0;
  // closing: close() was called or the connection ended.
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
// upgraded connection runs handler as a task of its own. Throws on bind failure.
std::unique_ptr<WsServer> listen_ws(WsServer::Handler handler);

}  // namespace qv
