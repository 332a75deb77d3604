#include "rpc/sync.hpp"

#include <atomic>
#include <memory>
#include <mutex>

#include <boost/asio/detached.hpp>

#include "app/appenv.hpp"
#include "cloud/controllers.hpp"
#include "core/logging.hpp"
#include "core/loop_semaphore.hpp"
#include "rpc/handlers.hpp"
#include "rpc/params.hpp"
#include "app/session.hpp"

namespace qv::rpc {

namespace {

constexpr int PULL_FAILED = -32030;
constexpr int PUSH_FAILED = -32031;

log::Logger logger() { return log::get("quorvane.sync"); }

std::atomic<uint64_t> g_scheduled{0};

// sync_lock: the event loop's lock that serialises every sync (one unit, first come, first served).
LoopSemaphore& sync_lock() {
  static LoopSemaphore lock(1);
  return lock;
}

// AccountChanged: the session moved on (sign-out, another sign-in) while a step ran.
class AccountChanged : public cloud::SyncFailure {
 public:
  AccountChanged() : SyncFailure("the account changed during the sync; nothing was written") {}
};

// SessionGate: lets a step write only while the session it started under is still the current one
// and the configuration still names the same account. The check and the write run under the
// configuration's file lock, which a sign-out's removal of the User section also takes, so a write
// either ends before that removal or does not happen.
class SessionGate : public cloud::WriteGate {
 public:
  SessionGate(uint64_t epoch, const Config& cfg)
      : epoch_(epoch),
        path_(cfg.user_config_path()),
        username_(cfg.get_safe("User", "username").value_or("")),
        apikey_(cfg.get_safe("User", "apikey").value_or("")) {}

  void check() const override {
    if (session::current()->epoch != epoch_) throw AccountChanged();
  }

  void write(const std::function<void()>& fn) const override {
    std::lock_guard lk(atomic_file_lock(path_));
    check();
    Config now = make_config();
    if (now.get_safe("User", "username").value_or("") != username_ || now.get_safe("User", "apikey").value_or("") != apikey_)
      throw AccountChanged();
    fn();
  }

 private:
  uint64_t epoch_;
  std::filesystem::path path_;
  std::string username_, apikey_;
};

// The gate of every step: a pending password change first, then a signed-in session with its cipher.
constexpr SignInGate SIGN_IN{NOT_SIGNED_IN, true, MUST_CHANGE_PASSWORD};

enum class Step { Pull, Push };

// run_step: one pull or push step (the caller holds the sync lock): the gate, then on the worker pool
// one writing unit from the store's load to its flush with the HTTP exchange in between. A failure
// flushes nothing and answers the step's "sync_failed".
awaitable<void> run_step(Step step) {
  auto s = require_sign_in(SIGN_IN);
  auto work = [s, step] {
    std::lock_guard unit(STORE_LOCK);
    if (session::current()->epoch != s->epoch) throw AccountChanged();
    Config cfg = make_config();
    SessionGate gate(s->epoch, cfg);
    cloud::ApiController api(cfg, s->cryptor, gate);
    auto store = make_sync_storage(step == Step::Push);
    gate.check();
    if (step == Step::Pull) {
      api.get_bulk(*store);
      try {
        api.get_settings();
      } catch (const std::exception& e) {
        logger()->warn("get_settings falhou (ignorado):\n{}", log::trace(e));
      }
    } else {
      api.post_bulk(*store);
    }
    gate.write([&] { store->driver().sync(); });
  };
  try {
    co_await run_blocking(std::move(work));
  } catch (const std::exception& e) {
    logger()->error("{}:\n{}", step == Step::Pull ? "sync.pull falhou" : "sync.push falhou", log::trace(e));
    throw RpcError(step == Step::Pull ? PULL_FAILED : PUSH_FAILED, "sync_failed");
  }
}

ojson status(bool synced) {
  ojson s = ojson::object();
  s["synced"] = synced;
  return s;
}

awaitable<void> background() { co_await auto_sync(); }

}  // namespace

void schedule_background_sync() {
  g_scheduled.fetch_add(1, std::memory_order_relaxed);
  asio::co_spawn(loop(), background(), asio::detached);
}

awaitable<ojson> auto_sync() {
  co_await sync_lock().acquire();
  SemaphoreUnit held(sync_lock());
  ojson result = status(true);
  try {
    auto never_synced = [] { return make_config().get_safe("CloudSynchronization", "last_synced").value_or("").empty(); };
    if (co_await run_blocking(never_synced)) co_await run_step(Step::Pull);
    co_await run_step(Step::Push);
    co_await run_step(Step::Pull);
  } catch (const RpcError& e) {
    logger()->warn("auto_sync adiado (mudança local preservada): {}", e.code);
    result = status(false);
    result["error"] = e.code;
  } catch (const std::exception& e) {
    logger()->warn("auto_sync falhou (mudança local preservada):\n{}", log::trace(e));
    result = status(false);
    result["error"] = codes::INTERNAL_ERROR;
  }
  co_return result;
}

uint64_t background_syncs_scheduled() { return g_scheduled.load(std::memory_order_relaxed); }

ojson pending_sync_status() {
  ojson s = status(false);
  s["pending"] = true;
  return s;
}

awaitable<ojson> run_local(const LocalWork& work, ojson params) {
  auto job = [&work, p = std::move(params)] { return work(p); };
  LocalOutcome out = co_await run_blocking(std::move(job));
  if (out.schedule) schedule_background_sync();
  co_return out.reply;
}

awaitable<ojson> handle_sync(std::string action, ojson params) {
  Step step;
  if (action == "pull") step = Step::Pull;
  else if (action == "push") step = Step::Push;
  else throw NotImplemented(action);
  co_await sync_lock().acquire();
  SemaphoreUnit held(sync_lock());
  co_await run_step(step);
  ojson r = ojson::object();
  r["ok"] = true;
  co_return r;
}

}  // namespace qv::rpc
