#include "term/server.hpp"

#include <memory>

#include "core/logging.hpp"
#include "core/ws.hpp"
#include "term/bridge.hpp"

namespace qv::term {

namespace {
std::unique_ptr<WsServer> g_server;
}

void start() {
  if (g_server) return;
  g_server = listen_ws(terminal_handler);
  log::get("quorvane.term")->info("Servidor de terminal em 127.0.0.1:{}", g_server->port());
}

void stop() { g_server.reset(); }

uint16_t port() { return g_server ? g_server->port() : 0; }

std::string ws_url() { return "ws://127.0.0.1:" + std::to_string(port()); }

}  // namespace qv::term
