// The blocking helpers refuse the event loop's thread (the test programs run in strict mode): each
// throws LoopBlocked there and changes nothing; on any other thread the same call does its work.
#include "core/loop_check.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <functional>
#include <future>
#include <thread>

#include "core/crypto/rncryptor.hpp"
#include "core/async.hpp"
#include "core/files.hpp"
#include "core/settings.hpp"
#include "core/storage.hpp"
#include "core/storage_driver.hpp"
#include "harness/sidecar.hpp"

namespace qv {
namespace {

// LoopThread: the event loop run on a thread of its own, marked as the loop's thread.
class LoopThread {
 public:
  LoopThread() {
    std::promise<void> marked;
    thread_ = std::thread([&marked] {
      mark_loop_thread();
      marked.set_value();
      auto guard = asio::make_work_guard(loop());
      loop().run();
    });
    marked.get_future().get();
  }
  ~LoopThread() {
    loop().stop();
    thread_.join();
    loop().restart();
  }
  // run: fn on the loop's thread; the exception it threw, or none.
  std::exception_ptr run(const std::function<void()>& fn) {
    std::promise<std::exception_ptr> done;
    asio::post(loop(), [&] {
      try {
        fn();
        done.set_value(nullptr);
      } catch (...) {
        done.set_value(std::current_exception());
      }
    });
    return done.get_future().get();
  }

 private:
  std::thread thread_;
};

bool is_loop_blocked(std::exception_ptr e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const LoopBlocked&) {
    return true;
  } catch (...) {
    return false;
  }
}

TEST(LoopCheck, BlockingHelpersRefuseTheLoopAndChangeNothing) {
  qvtest::TempDir dir;
  const fs::path small = dir.path() / "small", appended = dir.path() / "appended", atomic = dir.path() / "atomic";
  write_small_file(small, "before");
  write_small_file(appended, "before");
  write_small_file(atomic, "before");
  Config cfg(AppCommand{dir.path()});
  const fs::path cfg_path = cfg.user_config_path();
  const std::string cfg_before = *read_file(cfg_path);
  cfg.set("User", "username", "someone");

  struct Case {
    const char* name;
    std::function<void()> call;
    std::function<bool()> unchanged;  // what the refused call would have changed is as it was
  };
  std::vector<Case> cases = {
      {"write_small_file", [&] { write_small_file(small, "after"); }, [&] { return *read_file(small) == "before"; }},
      {"append_file", [&] { append_file(appended, "+"); }, [&] { return *read_file(appended) == "before"; }},
      {"atomic_write", [&] { atomic_write(atomic, "after"); }, [&] { return *read_file(atomic) == "before"; }},
      {"Config::write", [&] { cfg.write(); }, [&] { return *read_file(cfg_path) == cfg_before; }},
      {"store lock",
       [] {
         std::lock_guard g(STORE_LOCK);
       },
       [] {
         bool free = STORE_LOCK.try_lock();
         if (free) STORE_LOCK.unlock();
         return free;
       }},
      {"key derivation",
       [] {
         RNCryptor c("password", std::string(8, 's'), std::string(8, 'h'));
         c.encryption_key();
       },
       [] { return true; }},
  };
  {
    LoopThread lt;
    for (const auto& c : cases) {
      EXPECT_TRUE(is_loop_blocked(lt.run(c.call))) << c.name << " ran on the event loop";
      EXPECT_TRUE(c.unchanged()) << c.name << " changed something although refused";
    }
    // Off the loop (this thread), every one of them does its work.
    for (const auto& c : cases) EXPECT_NO_THROW(c.call()) << c.name;
  }
  EXPECT_EQ(*read_file(small), "after");
  EXPECT_EQ(*read_file(appended), "before+");
  EXPECT_EQ(*read_file(atomic), "after");
  EXPECT_EQ(Config(AppCommand{dir.path()}).get_safe("User", "username"), "someone");
}

}  // namespace
}  // namespace qv
