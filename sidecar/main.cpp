// quorvane-sidecar: the backend. Prints one ready line with the control port and the session token,
// then serves the control channel and the terminal data channel on loopback until it is stopped.
#include <signal.h>
#ifdef QV_JEMALLOC
#include <jemalloc/jemalloc.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>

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

namespace {

using namespace qv;

#ifdef QV_JEMALLOC
// own_loop_arena: the calling thread (the event loop) allocates from then on from a new arena that
// no other thread is given (the other threads share two, see allocator.cpp). Called first thing in
// main. Failures leave the shared arenas in use.
void own_loop_arena() {
  unsigned arena = 0;
  size_t len = sizeof arena;
  if (mallctl("arenas.create", &arena, &len, nullptr, 0) == 0)
    mallctl("thread.arena", nullptr, nullptr, &arena, sizeof arena);
}
#endif

// How long a new control connection may take to present the token.
constexpr long TOKEN_WAIT_MS = 5000;
// The most requests one control connection may have running at once (a reply waiting to be written
// counts until it is written). The page has a handful out at a time; a client past this many is
// flooding or not reading its replies, and its connection is closed before it can grow the backend.
constexpr size_t MAX_REQUESTS_IN_FLIGHT = 256;
// The most reply bytes one control connection may have waiting to be written. A page reads its
// replies as they come, so only a reply or two ever wait; this holds the largest replies of the
// namespaces (a full vault list, an import preview: a few megabytes) many times over.
constexpr size_t MAX_QUEUED_REPLY_BYTES = 64 * 1024 * 1024;
// The close of a connection that broke one of the two bounds above.
constexpr uint16_t POLICY_CLOSE = 1008;
// How long the self-check lets `wireproxy --version` run.
constexpr long SELFCHECK_TIMEOUT_MS = 10000;

std::string g_token;

int selfcheck_wg() {
  auto path = term::wg::resolve_wireproxy();
  if (!path) {
    std::printf("wg-selfcheck SKIP: wireproxy não está no bundle\n");
    return 3;
  }
  RunResult r;
  try {
    r = run_capture({path->string(), "--version"}, SELFCHECK_TIMEOUT_MS);
  } catch (const SpawnError& e) {
    std::printf("wg-selfcheck FAIL: wireproxy não executou: %s\n", e.what());
    return 2;
  }
  if (r.timed_out) {
    std::printf("wg-selfcheck FAIL: wireproxy não executou: %s\n", "timed out after 10 seconds");
    return 2;
  }
  if (r.status != 0) {
    std::printf("wg-selfcheck FAIL: wireproxy --version saiu com %d\n", r.status);
    return 2;
  }
  std::string out = strip(decode_utf8_lossy(r.out));
  if (out.empty()) out = strip(decode_utf8_lossy(r.err));
  std::string first = out.empty() ? "?" : splitlines(out).front();
  std::printf("wg-selfcheck OK: %s (%s)\n", path->c_str(), first.c_str());
  return 0;
}

// Requests of one control connection that are running (their reply not yet written).
struct InFlight {
  size_t count = 0;
};

awaitable<void> run_request(std::shared_ptr<WsConn> conn, std::shared_ptr<InFlight> running, ojson req) {
  std::optional<std::string> failure;
  try {
    ojson reply = co_await rpc::handle_rpc(std::move(req));
    std::string text = dump_line(reply);
    if (conn->queued_bytes() + text.size() > MAX_QUEUED_REPLY_BYTES) {
      if (!conn->closing()) log::get("quorvane.sidecar")->warn("conexão encerrada: respostas não lidas");
      conn->abort(POLICY_CLOSE, "replies not read");
    } else {
      co_await conn->send(std::move(text), false);
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  --running->count;
  if (failure) log::get("quorvane.sidecar")->warn("falha ao responder RPC:\n{}", *failure);
}

awaitable<void> serve_control(std::shared_ptr<WsConn> conn) {
  auto logger = log::get("quorvane.sidecar");
  // The first message must carry the token within TOKEN_WAIT_MS.
  auto first = co_await first_message(conn, std::chrono::milliseconds(TOKEN_WAIT_MS), 1008, "Unauthorized");
  bool ok = false;
  if (first) {
    if (auto v = parse_json(first->data); v && v->is_object()) {
      std::string tok = v->contains("token") ? str_of((*v)["token"]) : "";
      ok = consteq(tok, g_token);
    }
  }
  if (!ok) {
    logger->warn("Conexão recusada — token inválido ou ausente (fail-closed §5)");
    co_await conn->close(1008, "Unauthorized");
    co_return;
  }
  ojson connected = ojson::object();
  connected["event"] = "connected";
  co_await conn->send(dump_line(connected), false);
  auto running = std::make_shared<InFlight>();
  for (;;) {
    auto msg = co_await conn->read();
    if (!msg || conn->closing()) break;
    if (running->count >= MAX_REQUESTS_IN_FLIGHT) {
      logger->warn("conexão encerrada: pedidos demais em curso");
      conn->abort(POLICY_CLOSE, "too many requests");
      break;
    }
    auto v = parse_json(msg->data);
    if (!v) {
      ojson err = ojson::object();
      err["id"] = nullptr;
      err["error"] = ojson{{"code", codes::PARSE_ERROR}, {"message", "Parse error"}};
      co_await conn->send(dump_line(err), false);
      continue;
    }
    ++running->count;
    asio::co_spawn(loop(), run_request(conn, running, std::move(*v)), asio::detached);
  }
}

int serve() {
  auto logger = log::get("quorvane.sidecar");
  std::string kind;
  try {
    kind = log::add_file(app_dir() / "logs");
  } catch (const std::exception&) {
    kind = "OSError";
  }
  if (!kind.empty()) logger->warn("não foi possível abrir o log em arquivo ({}) — só stderr", kind);
  try {
    load_dotenv(app_dir() / ".env");
  } catch (const std::exception&) {
  }

  std::unique_ptr<WsServer> control;
  try {
    control = listen_ws(serve_control);
    term::start();
  } catch (const std::exception& e) {
    logger->critical("falha ao iniciar: {}", e.what());
    return 1;
  }
  std::printf("%s\n", dump_line(ojson{{"port", control->port()}, {"token", g_token}}).c_str());
  std::fflush(stdout);

  asio::signal_set signals(loop(), SIGTERM, SIGINT, SIGHUP);
  signals.async_wait([&](boost::system::error_code ec, int) {
    if (ec) return;
    asio::co_spawn(
        loop(),
        [&]() -> awaitable<void> {
          co_await term::teardown_all();
          term::stop();
          control->stop();
          loop().stop();
        },
        asio::detached);
  });
  loop().run();
  log::flush();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef QV_JEMALLOC
  own_loop_arena();
#endif
  ::signal(SIGPIPE, SIG_IGN);
  mark_loop_thread();
  egress_read_env();
  log::setup();
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--selfcheck-wg") == 0) return selfcheck_wg();
  g_token = hex_token(32);
  int rc = serve();
  // Terminal sessions are torn down and every file is written whole: leave now, without joining
  // worker threads that may still wait on a network call for minutes.
  log::flush();
  std::fflush(nullptr);
  std::_Exit(rc);
}
