// Browser-test helper: the real backend, with every official AI host reached at one AI double.
// Usage: qv-ai-sidecar CA_FILE PORT. The backend's own start-up then runs unchanged (ready line, control
// channel, terminal data channel); only its AI clients trust CA_FILE, send the three official hosts'
// port 443 to 127.0.0.1:PORT, and resolve names to a public address for the outbound guard.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>

#include "agent/http.hpp"
#include "app/appenv.hpp"
#include "core/async.hpp"
#include "core/json_io.hpp"
#include "core/logging.hpp"
#include "core/pyrules.hpp"
#include "core/random.hpp"
#include "core/spawn.hpp"
#include "core/ws.hpp"
#include "app/egress.hpp"
#include "rpc/router.hpp"
#include "term/registry.hpp"
#include "term/server.hpp"
#include "term/wg.hpp"

// The backend's own entry point, renamed so that this helper can set its seams first.
#define main qv_sidecar_main
#include "main.cpp"
#undef main

// A public address for every name: the doubles are reached through the connect-to entries.
constexpr const char* PUBLIC_ADDR = "93.184.216.34";

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: qv-ai-sidecar CA_FILE PORT\n");
    return 2;
  }
  const std::string port = argv[2];
  qv::agent::http::testing::set_ca_file(argv[1]);
  std::vector<std::string> routes;
  for (const char* host : {QV_ANTHROPIC_API_HOST, QV_OPENAI_API_HOST, QV_VELQA_HOST})
    routes.push_back(std::string(host) + ":443:127.0.0.1:" + port);
  qv::agent::http::testing::set_connect_to(std::move(routes));
  qv::egress::set_resolver([](const std::string&) -> std::optional<std::vector<std::string>> {
    return std::vector<std::string>{PUBLIC_ADDR};
  });
  return qv_sidecar_main(1, argv);
}
