// The terminal data channel's WebSocket server: a second loopback listener.
#pragma once
#include <cstdint>

namespace qv::term {

// start: starts the data channel's listener on 127.0.0.1 at a system-chosen port.
void start();
// port: the listener's port (0 before start).
uint16_t port();

}  // namespace qv::term
