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
// stop_workers: stops the worker pool (work not yet started is dropped) and joins its threads. For a
// process that ends through exit() (the test programs): threads left to the pool's static destructor
// end during exit and never free their per-thread OpenSSL state; joined before, they do.
void stop_workers();
// on_loop_thread: whether the caller runs on the event loop's thread.
bool on_loop_thread();
void mark_loop_thread();

namespace detail {
// invoke_as_coroutine: fn as a coroutine whose frame owns it. Taking fn as a parameter (rather than
// a capture of a temporary coroutine lambda inside a co_await expression, which GCC 12 destroys
// twice) keeps captures with destructors safe.
template <class F>
awaitable<std::invoke_result_t<F>> invoke_as_coroutine(F fn) {
  if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
    fn();
    co_return;
  } else {
    co_return fn();
  }
}
}  // namespace detail

// run_on: runs fn on the given pool and resumes the caller on its own executor with fn's result;
// an exception thrown by fn is rethrown in the caller.
template <class F>
auto run_on(asio::thread_pool& pool, F fn) -> awaitable<std::invoke_result_t<F>> {
  auto op = asio::co_spawn(pool.get_executor(), detail::invoke_as_coroutine(std::move(fn)), asio::use_awaitable);
  co_return co_await std::move(op);
}

// run_blocking: run_on the shared worker pool.
template <class F>
auto run_blocking(F fn) -> awaitable<std::invoke_result_t<F>> {
  return run_on(workers(), std::move(fn));
}

// sleep_ms: suspends the calling coroutine for ms milliseconds on its executor.
awaitable<void> sleep_ms(long ms);

}  // namespace qv
