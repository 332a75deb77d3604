/*
 * Opens an SSH connection over a given route. dial first opens the jump host or the tunnel, if the
 * route has one, and gets a socket from it that the destination's connection then runs over. A
 * failing step closes what was opened before it and is reported as DialFailed with the original
 * exception inside.
 */
#include "term/dial.hpp"

#include "term/ssh/connection.hpp"
#include "term/wg.hpp"

namespace qv::term {

namespace {

ConnectOptions hop_options(const DialHop& hop, const std::shared_ptr<HostKeyPolicy>& policy) {
  auto o = hosts::client_options(policy);
  o.host = hop.params.address;
  o.port = hop.params.port;
  o.username = hop.params.username.value_or("");
  o.password = hop.password;
  o.key = hop.key;
  o.connect_timeout = o.banner_timeout = o.auth_timeout = DIAL_TIMEOUT;
  o.keepalive = KEEPALIVE;
  return o;
}

}  // namespace

void Dialed::close() noexcept {
  // What runs on top is closed first, and each close has its own try, so one that fails does not
  // keep the next from being closed.
  for (auto* c : {&conn, &jump}) {
    try {
      if (*c) (*c)->close();
    } catch (...) {
    }
  }
  if (tunnel) tunnel->stop();
}

Dialed dial(const DialRoute& route, const std::shared_ptr<HostKeyPolicy>& policy) {
  Dialed out;
  const auto& dest = route.dest.params;
  // To be called from a catch block only: current_exception picks up the exception being handled
  // there, before close runs.
  auto failed = [&out](const char* hop, std::string step) {
    DialFailed f(hop, std::move(step), std::current_exception());
    out.close();
    return f;
  };
  // Stays -1 on a direct route, where no carrier supplies a socket.
  int sock = -1;
  if (route.jump) {
    try {
      out.jump = SshConnection::connect(hop_options(*route.jump, policy));
      sock = out.jump->open_tunnel(dest.address, dest.port, DIAL_TIMEOUT);
    } catch (...) {
      throw failed("jump", "jump " + hop_name(route.jump->params.address, route.jump->params.port));
    }
  } else if (!route.wg_config.empty()) {
    try {
      out.tunnel = std::make_shared<wg::WgTunnel>();
      out.tunnel->start(route.wg_config);
      sock = out.tunnel->dial(dest.address, dest.port, std::chrono::duration<double>(DIAL_TIMEOUT).count());
    } catch (...) {
      throw failed("dest", "túnel até " + hop_name(dest.address, dest.port));
    }
  }
  try {
    auto o = hop_options(route.dest, policy);
    o.sock = sock;
    out.conn = SshConnection::connect(o);
  } catch (...) {
    throw failed("dest", hop_name(dest.address, dest.port));
  }
  return out;
}

void check_ways(const Host& host, Ways allowed) {
  if (!allowed.tunnel && !hosts::wg_config_text(host).empty()) throw WayRefused(WayRefused::Kind::Tunnel);
  if (!allowed.jump && hosts::jump_params(host)) throw WayRefused(WayRefused::Kind::Jump);
}

std::string hop_name(const std::string& address, int port) {
  // "::1" with port 22 gives "[::1]:22"; an address without a colon stays bare, as in
  // "localhost:22".
  return (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

}  // namespace qv::term
