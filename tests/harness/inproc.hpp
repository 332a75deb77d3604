// In-process backend for terminal tests: the backend's event loop runs on a thread of the test with
// the terminal data channel listening; requests go through the real router. The test thread plays
// the page with the harness's blocking WebSocket client.
#pragma once
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "core/async.hpp"
#include "harness/sidecar.hpp"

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
      // v is empty for a coroutine without a value.
      if (e) p.set_exception(e);
      else p.set_value(std::move(v)...);
    });
  });
  return fut.get();
}

// Backend: the test program's environment: a home folder of its own, the event loop on a thread and
// the terminal registry started; TearDown tears every session down and stops the loop.
class Backend : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;

 private:
  std::thread thread_;
  std::unique_ptr<TempDir> home_;
};

// rpc: one request through the real router on the loop; the reply, with "result" or "error".
ojson rpc(const std::string& method, const ojson& params = ojson::object());

// rpc_async: the same request without waiting: the page keeps reading while the backend answers
// (closing a data channel waits for the page's reply to the close frame).
std::future<ojson> rpc_async(const std::string& method, const ojson& params = ojson::object());

// sign_in: a signed-in session; with `vault`, one whose vault cipher is set (hosts can be saved).
void sign_in(bool vault = false);

// sign_out: no session (the requests that need one are refused).
void sign_out();

// term_port, session_count: the data channel's port and the number of open terminal sessions.
uint16_t term_port();
size_t session_count();

// attach: connects to the data channel and sends the handshake of an opener's result.
std::unique_ptr<WsClient> attach(const ojson& opened);

// read_until: reads output frames until the collected text contains needle; false on time-out or close.
bool read_until(WsClient& ws, const std::string& needle, std::string& seen,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

// read_to_close: reads until the backend closes the connection; the close code, if any.
std::optional<uint16_t> read_to_close(WsClient& ws, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// SlowRead: what a slow reader saw of a program that prints without pause.
struct SlowRead {
  size_t frames = 0;              // frames read (500 when the output kept coming)
  size_t largest = 0, total = 0;  // the largest frame and all bytes read
  long rss_growth_kib = 0;        // this process's resident memory growth while reading
};

// rss_kib: this process's resident memory (the backend runs in it).
long rss_kib();

// read_slowly: plays a page that reads one frame every 5 ms and stops reading for a second in the
// middle; measures the backend's memory (in this process) after a warm-up of 100 frames.
SlowRead read_slowly(WsClient& ws);

// shell_pid: asks the shell for its process id (-1 when it does not answer within 10 s).
int shell_pid(WsClient& ws);

}  // namespace qvtest::inproc
