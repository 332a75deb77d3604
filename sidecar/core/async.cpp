#include "core/async.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <thread>

namespace qv {

namespace {
std::thread::id g_loop_thread;
// Blocking work is mostly network waits, not CPU: size the pool for overlap, not for cores.
constexpr size_t WORKER_THREADS = 32;
}  // namespace

asio::io_context& loop() {
  static asio::io_context ctx(1);
  return ctx;
}

asio::thread_pool& workers() {
  static asio::thread_pool pool(WORKER_THREADS);
  return pool;
}

void stop_workers() {
  workers().stop();
  workers().join();
}

bool on_loop_thread() { return std::this_thread::get_id() == g_loop_thread; }
void mark_loop_thread() { g_loop_thread = std::this_thread::get_id(); }

awaitable<void> sleep_ms(long ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace qv
