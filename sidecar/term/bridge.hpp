// The bridge between a session's byte channel and its data-channel WebSocket: the handshake, the
// output pump with back-pressure, the input path and the close codes.
#pragma once
#include <memory>
#include <string>

#include "core/async.hpp"
#include "term/registry.hpp"

namespace qv {
class WsConn;
}

namespace qv::term {

// The largest output chunk: one read and one binary message.
constexpr size_t RECV_SIZE = 65536;
// How long the page may take to send its handshake, in milliseconds.
constexpr long HANDSHAKE_TIMEOUT_MS = 5000;
// The pause before offering input again to a channel that took nothing, in milliseconds.
constexpr long INPUT_RETRY_MS = 5;

// terminal_handler: serves one data-channel connection (handshake, attach, input loop, teardown).
awaitable<void> terminal_handler(std::shared_ptr<WsConn> ws);
// start_reader: registers the output watch of an attached session.
void start_reader(const SessionPtr& s);
// send_input: writes data whole to the session's channel, in order, pausing while it takes
// nothing; stops early once the session is torn down. Throws what the channel's send throws.
awaitable<void> send_input(SessionPtr s, std::string data);

}  // namespace qv::term
