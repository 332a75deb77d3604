/*
 * Runs the backend's event loop on a second thread while the test thread plays its client.
 * Requests and session calls are posted to that loop and the caller blocks for the result, so they
 * must come from outside the loop's thread, between SetUp and TearDown. A terminal test signs in,
 * opens a session through rpc, passes the reply to attach, and reads frames from the client it
 * gets back. The reading helpers work on the calling thread.
 */
#include "harness/inproc.hpp"

#include <unistd.h>

#include "core/crypto/rncryptor.hpp"
#include "rpc/router.hpp"
#include "app/session.hpp"
#include "term/registry.hpp"
#include "term/server.hpp"

namespace qvtest::inproc {

void Backend::SetUp() {
  // Shells started by the tests read no start-up files of the user running them.
  home_ = std::make_unique<TempDir>("qvterm-home-");
  ::setenv("HOME", home_->path().c_str(), 1);
  thread_ = std::thread([] {
    qv::mark_loop_thread();
    // Without the guard, run() would return as soon as the loop had nothing to do.
    auto guard = boost::asio::make_work_guard(qv::loop());
    qv::loop().run();
  });
  on_loop([] {
    qv::term::start();
  });
}

void Backend::TearDown() {
  // The sessions' teardown is a coroutine that needs a running loop, so it finishes before the
  // loop is stopped; the join then waits for run() to return.
  await_on_loop([]() -> qv::awaitable<void> {
    co_await qv::term::teardown_all();
    qv::term::stop();
  });
  qv::loop().stop();
  thread_.join();
}

ojson rpc(const std::string& method, const ojson& params) {
  ojson req = {{"id", 1}, {"method", method}, {"params", params}};
  return await_on_loop([req]() { return qv::rpc::handle_rpc(req); });
}

std::future<ojson> rpc_async(const std::string& method, const ojson& params) {
  // Copies both arguments, so the caller's may go away. The returned future waits for the request
  // when it is destroyed.
  return std::async(std::launch::async, [=] { return rpc(method, params); });
}

void sign_in(bool vault) {
  on_loop([vault] {
    static auto cipher = std::make_shared<const qv::RNCryptor>("term test password", std::string("salt-enc", 8),
                                                               std::string("salt-mac", 8));
    qv::SessionState s;
    s.logged_in = true;
    if (vault) {
      s.username = "tester@example.com";
      s.cryptor = cipher;
    }
    qv::session::begin(s);
  });
}

void sign_out() {
  on_loop([] { qv::session::reset(); });
}

uint16_t term_port() { return on_loop([] { return qv::term::port(); }); }

size_t session_count() { return on_loop([] { return qv::term::count(); }); }

std::unique_ptr<WsClient> attach(const ojson& opened) {
  std::string url = opened["ws_url"].get<std::string>();
  // stoi stops at the first non-digit, so a path after the port does no harm.
  uint16_t port = static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  auto ws = std::make_unique<WsClient>(port);
  ws->send_text(ojson{{"session_id", opened["session_id"]}, {"ws_token", opened["ws_token"]}}.dump());
  return ws;
}

bool read_until(WsClient& ws, const std::string& needle, std::string& seen,
                       std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Each frame's search starts where the needle could begin in the new text: long output is scanned once.
  size_t from = 0;
  while (seen.find(needle, from) == std::string::npos) {
    // With a needle of 3 and 10 characters seen, the next search starts at 8. Text already in seen
    // at the call counts too.
    from = seen.size() >= needle.size() ? seen.size() - needle.size() + 1 : 0;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto f = ws.read(left);
    if (!f) return false;
    seen += f->data;
  }
  return true;
}

std::optional<uint16_t> read_to_close(WsClient& ws, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto f = ws.read(left);
    // No frame means a time-out or a close; only a close has a code to return.
    if (!f) return ws.timed_out() ? std::nullopt : ws.close_code();
  }
}

long rss_kib() { return qvtest::rss_kib(::getpid()); }

SlowRead read_slowly(WsClient& ws) {
  SlowRead r;
  auto frames = [&](int n) {
    for (int i = 0; i < n; ++i) {
      auto f = ws.read(std::chrono::seconds(10));
      if (!f) return;
      ++r.frames;
      r.largest = std::max(r.largest, f->data.size());
      r.total += f->data.size();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  frames(100);
  // The baseline follows the warm-up, so start-up buffers are not counted as growth.
  long before = rss_kib();
  frames(200);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  frames(200);
  r.rss_growth_kib = rss_kib() - before;
  return r;
}

int shell_pid(WsClient& ws) {
  std::string seen;
  // The split quotes keep "PID=" out of the terminal's echo of the typed line; only the shell's
  // answer contains it.
  ws.send_text("echo \"P\"\"ID=$$.\"\n");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    for (size_t p = seen.find("PID="); p != std::string::npos; p = seen.find("PID=", p + 1)) {
      size_t e = p + 4;
      while (e < seen.size() && std::isdigit(static_cast<unsigned char>(seen[e]))) ++e;
      // The dot proves the number is complete: "PID=12" at the end of a frame may go on in the
      // next.
      if (e > p + 4 && e < seen.size() && seen[e] == '.') return std::atoi(seen.c_str() + p + 4);
    }
    auto f = ws.read(std::chrono::seconds(10));
    if (!f) break;
    seen += f->data;
  }
  return -1;
}
}  // namespace qvtest::inproc
