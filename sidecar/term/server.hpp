// The terminal data channel's WebSocket server: a second loopback listener on the event loop.
#pragma once
#include <cstdint>
#include <string>

namespace qv::term {

// start: starts the listener on 127.0.0.1 at a system-chosen port (once; later calls do nothing).
void start();
// stop: closes the listener and disposes of it (on the loop, in the ordered teardown after the
// sessions were torn down, before the loop stops); attached connections are not touched. Nothing
// when not started; start may be called again after.
void stop();
// port: the listener's port (TERM_PORT; 0 before start).
uint16_t port();
// ws_url: "ws://127.0.0.1:" and the port.
std::string ws_url();

}  // namespace qv::term
