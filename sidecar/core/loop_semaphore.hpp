// A counting semaphore of the event loop: coroutines on the loop wait for a unit in the order they
// asked, without holding the loop up. With one unit it is a lock. Loop thread only.
#pragma once
#include <deque>
#include <memory>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/async.hpp"

namespace qv {

class LoopSemaphore {
 public:
  explicit LoopSemaphore(size_t units) : free_(units) {}
  LoopSemaphore(const LoopSemaphore&) = delete;

  // acquire: returns once a unit is the caller's; waiters are served first come, first served.
  awaitable<void> acquire() {
    if (free_ > 0 && waiters_.empty()) {
      --free_;
      co_return;
    }
    auto t = std::make_shared<asio::steady_timer>(loop(), asio::steady_timer::time_point::max());
    waiters_.push_back(t);
    boost::system::error_code ec;
    // Only release() ends this wait (by cancelling the timer), handing its unit over.
    co_await t->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // release: gives a unit back, straight to the first waiter when there is one.
  void release() {
    if (waiters_.empty()) {
      ++free_;
      return;
    }
    auto t = waiters_.front();
    waiters_.pop_front();
    t->cancel();
  }

 private:
  size_t free_;
  std::deque<std::shared_ptr<asio::steady_timer>> waiters_;
};

// SemaphoreUnit: a unit already acquired, released when this goes out of scope.
class SemaphoreUnit {
 public:
  explicit SemaphoreUnit(LoopSemaphore& s) : s_(&s) {}
  SemaphoreUnit(const SemaphoreUnit&) = delete;
  ~SemaphoreUnit() {
    if (s_) s_->release();
  }

 private:
  LoopSemaphore* s_;
};

}  // namespace qv
