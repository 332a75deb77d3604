/*
 * Holds the process-wide event loop and worker pool, each built on first use, and remembers which
 * thread runs the loop. Code about to block calls refuse_on_loop, which compares the calling
 * thread with the one recorded by mark_loop_thread and logs on a match, or in strict mode logs and
 * throws.
 */
#include "core/async.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <thread>

#include "core/logging.hpp"
#include "core/loop_check.hpp"

namespace qv {

namespace {
// Until mark_loop_thread runs, this is the default id, which equals no running thread's id, so
// on_loop_thread answers false everywhere.
std::thread::id g_loop_thread;
std::atomic<bool> g_strict_loop_checks{false};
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

void refuse_on_loop(const char* what) {
  if (!on_loop_thread()) return;
  log::get("quorvane.loop")->error("blocking work on the event loop: {}", what);
  if (g_strict_loop_checks.load(std::memory_order_relaxed))
    throw LoopBlocked(std::string("blocking work on the event loop: ") + what);
}

void set_strict_loop_checks(bool on) { g_strict_loop_checks.store(on, std::memory_order_relaxed); }

awaitable<void> sleep_ms(long ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace qv
