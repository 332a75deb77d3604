// The terminal data channel's WebSocket server: a second loopback listener on the event loop.
#pragma once
#include <cstdint>
#include <string>

namespace qv::term {

// start: starts the listener on 127.0.0.1 at a system-chosen port (once; later calls do nothing).
void start();
// port: the listener's port (TERM_PORT; 0 before start).
uint16_t port();
// ws_url: "ws://127.0.0.1:" and the port.
std::string ws_url();

}  // namespace qv::term
