// Handing blocking work to the worker pool from a coroutine on the event loop.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

#include "core/async.hpp"

using namespace qv;

namespace {

// run_on_loop: runs the coroutine on the event loop until it ends; its result.
template <class T>
T run_on_loop(awaitable<T> a) {
  std::promise<T> done;
  auto fut = done.get_future();
  loop().restart();
  asio::co_spawn(loop(), std::move(a), [&](std::exception_ptr e, T v) {
    if (e) done.set_exception(e);
    else done.set_value(std::move(v));
    loop().stop();
  });
  auto guard = asio::make_work_guard(loop());
  loop().run();
  return fut.get();
}

awaitable<int> blocking_work(std::shared_ptr<int> owned) {
  // Captures with destructors (a shared owner, a text) survive the hop to the pool and back.
  auto count = [owned, text = std::string(64, 'x')] { return *owned + int(text.size()); };
  int n = co_await run_blocking(std::move(count));
  bool back_on_loop = on_loop_thread();
  auto fails = [owned]() -> int { throw std::runtime_error("failed on the pool"); };
  try {
    co_await run_blocking(std::move(fails));
    n = -1;
  } catch (const std::runtime_error&) {
  }
  co_return back_on_loop ? n : -2;
}

}  // namespace

TEST(Async, RunBlockingKeepsCapturesAndResumesOnTheLoop) {
  auto owned = std::make_shared<int>(10);
  // The loop runs on a thread of its own: the test's thread stays an ordinary one for later tests.
  int got = 0;
  std::thread([&] {
    mark_loop_thread();
    got = run_on_loop(blocking_work(owned));
  }).join();
  EXPECT_EQ(got, 74);
  EXPECT_EQ(owned.use_count(), 1) << "a capture was leaked or destroyed twice";
}
