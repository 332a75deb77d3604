// In-process backend for terminal tests: the backend's event loop runs on a thread of the test with
// the terminal data channel listening; requests go through the real router. The test thread plays
// the page with the harness's blocking WebSocket client.
#pragma once
#include <unistd.h>

#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <gtest/gtest.h>

#include "core/crypto/rncryptor.hpp"
#include "core/async.hpp"
#include "harness/sidecar.hpp"
#include "rpc/router.hpp"
#include "app/session.hpp"
#include "term/registry.hpp"
#include "term/server.hpp"

namespace qvtest::inproc {

// on_loop: runs f on the event loop and returns its result.
template <class F>
auto on_loop(F f) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  std::promise<R> p;
  auto fut = p.get_future();
  boost::asio::post(qv::loop(), [&] {
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        p.set_value();
      } else {
        p.set_value(f());
      }
    } catch (...) {
      p.set_exception(std::current_exception());
    }
  });
  return fut.get();
}

// await_on_loop: runs the coroutine made by f on the loop and waits for its value.
template <class F>
auto await_on_loop(F f) {
  using A = std::invoke_result_t<F>;
  using R = typename A::value_type;
  std::promise<R> p;
  auto fut = p.get_future();
  // The coroutine is made on the loop's thread, like every coroutine of the backend.
  boost::asio::post(qv::loop(), [&] {
    boost::asio::co_spawn(qv::loop(), f(), [&p](std::exception_ptr e, auto... v) {
      if (e) p.set_exception(e);
      else if constexpr (sizeof...(v) == 0) p.set_value();
      else p.set_value(std::move(v)...);
    });
  });
  return fut.get();
}

class Backend : public ::testing::Environment {
 public:
  void SetUp() override {
    // Shells started by the tests read no start-up files of the user running them.
    home_ = std::make_unique<TempDir>("qvterm-home-");
    ::setenv("HOME", home_->path().c_str(), 1);
    thread_ = std::thread([] {
      qv::mark_loop_thread();
      auto guard = boost::asio::make_work_guard(qv::loop());
      qv::loop().run();
    });
    on_loop([] {
      qv::rpc::install_namespaces();
      qv::term::start();
    });
  }
  void TearDown() override {
    await_on_loop([]() -> qv::awaitable<void> {
      co_await qv::term::teardown_all();
      qv::term::stop();
    });
    qv::loop().stop();
    thread_.join();
  }

 private:
  std::thread thread_;
  std::unique_ptr<TempDir> home_;
};

inline ojson rpc(const std::string& method, const ojson& params = ojson::object()) {
  ojson req = {{"id", 1}, {"method", method}, {"params", params}};
  return await_on_loop([req]() { return qv::rpc::handle_rpc(req); });
}

// rpc_async: the same request without waiting: the page keeps reading while the backend answers
// (closing a data channel waits for the page's reply to the close frame).
inline std::future<ojson> rpc_async(const std::string& method, const ojson& params = ojson::object()) {
  return std::async(std::launch::async, [=] { return rpc(method, params); });
}

// sign_in: a signed-in session; with `vault`, one whose vault cipher is set (hosts can be saved).
inline void sign_in(bool vault = false) {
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

inline void sign_out() {
  on_loop([] { qv::session::reset(); });
}

inline uint16_t term_port() { return on_loop([] { return qv::term::port(); }); }
inline size_t session_count() { return on_loop([] { return qv::term::count(); }); }

// attach: connects to the data channel and sends the handshake of an opener's result.
inline std::unique_ptr<WsClient> attach(const ojson& opened) {
  std::string url = opened["ws_url"].get<std::string>();
  uint16_t port = static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  auto ws = std::make_unique<WsClient>(port);
  ws->send_text(ojson{{"session_id", opened["session_id"]}, {"ws_token", opened["ws_token"]}}.dump());
  return ws;
}

// read_until: reads output frames until the collected text contains needle; false on time-out or close.
inline bool read_until(WsClient& ws, const std::string& needle, std::string& seen,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Each frame's search starts where the needle could begin in the new text: long output is scanned once.
  size_t from = 0;
  while (seen.find(needle, from) == std::string::npos) {
    from = seen.size() >= needle.size() ? seen.size() - needle.size() + 1 : 0;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto f = ws.read(left);
    if (!f) return false;
    seen += f->data;
  }
  return true;
}

// read_to_close: reads until the backend closes the connection; the close code, if any.
inline std::optional<uint16_t> read_to_close(WsClient& ws, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto f = ws.read(left);
    if (!f) return ws.timed_out() ? std::nullopt : ws.close_code();
  }
}

// SlowRead: what a slow reader saw of a program that prints without pause.
struct SlowRead {
  size_t frames = 0;              // frames read (500 when the output kept coming)
  size_t largest = 0, total = 0;  // the largest frame and all bytes read
  long rss_growth_kib = 0;        // this process's resident memory growth while reading
};

inline long rss_kib() { return qvtest::rss_kib(::getpid()); }

// read_slowly: plays a page that reads one frame every 5 ms and stops reading for a second in the
// middle; measures the backend's memory (in this process) after a warm-up of 100 frames.
inline SlowRead read_slowly(WsClient& ws) {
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
  long before = rss_kib();
  frames(200);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  frames(200);
  r.rss_growth_kib = rss_kib() - before;
  return r;
}

// shell_pid: asks the shell for its process id (-1 when it does not answer within 10 s).
inline int shell_pid(WsClient& ws) {
  std::string seen;
  ws.send_text("echo \"P\"\"ID=$$.\"\n");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    for (size_t p = seen.find("PID="); p != std::string::npos; p = seen.find("PID=", p + 1)) {
      size_t e = p + 4;
      while (e < seen.size() && std::isdigit(static_cast<unsigned char>(seen[e]))) ++e;
      if (e > p + 4 && e < seen.size() && seen[e] == '.') return std::atoi(seen.c_str() + p + 4);
    }
    auto f = ws.read(std::chrono::seconds(10));
    if (!f) break;
    seen += f->data;
  }
  return -1;
}

}  // namespace qvtest::inproc
