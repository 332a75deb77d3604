// The backend's one event loop and its worker pool. Handlers run as coroutines on the loop and hand
// blocking work to the pool with `co_await run_blocking(fn)`.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

namespace qv {

namespace asio = boost::asio;
template <class T = void>
using awaitable = asio::awaitable<T>;

// loop: the event loop (run on the main thread by the program).
asio::io_context& loop();
// workers: the shared worker pool for blocking work.
asio::thread_pool& workers();
// on_loop_thread: whether the caller runs on the event loop's thread.
bool on_loop_thread();
void mark_loop_thread();

// run_blocking: runs fn on the worker pool and resumes the caller on its own executor with fn's
// result; an exception thrown by fn is rethrown in the caller.
template <class F>
auto run_blocking(F fn) -> awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  co_return co_await asio::co_spawn(
      workers().get_executor(),
      [f = std::move(fn)]() mutable -> awaitable<R> {
        if constexpr (std::is_void_v<R>) {
          f();
          co_return;
        } else {
          co_return f();
        }
      },
      asio::use_awaitable);
}

// run_on: as run_blocking, on a pool of the caller's choice.
template <class F>
auto run_on(asio::thread_pool& pool, F fn) -> awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  co_return co_await asio::co_spawn(
      pool.get_executor(),
      [f = std::move(fn)]() mutable -> awaitable<R> {
        if constexpr (std::is_void_v<R>) {
          f();
          co_return;
        } else {
          co_return f();
        }
      },
      asio::use_awaitable);
}

// sleep_for: suspends the calling coroutine for ms milliseconds on its executor.
awaitable<void> sleep_ms(long ms);

}  // namespace qv
