#include "rpc/sync.hpp"

#include <atomic>

#include "rpc/handlers.hpp"

namespace qv::rpc {

namespace {
std::atomic<uint64_t> g_scheduled{0};
}  // namespace

// The cloud exchange itself is not served yet: scheduling only records the request.
void schedule_background_sync() { g_scheduled.fetch_add(1, std::memory_order_relaxed); }

// The cloud exchange is not served yet: nothing is pushed or pulled, so nothing is synced.
awaitable<ojson> auto_sync() {
  ojson s = ojson::object();
  s["synced"] = false;
  co_return s;
}

uint64_t background_syncs_scheduled() { return g_scheduled.load(std::memory_order_relaxed); }

ojson pending_sync_status() {
  ojson s = ojson::object();
  s["synced"] = false;
  s["pending"] = true;
  return s;
}

awaitable<ojson> run_local(const LocalWork& work, ojson params) {
  auto job = [&work, p = std::move(params)] { return work(p); };
  LocalOutcome out = co_await run_blocking(std::move(job));
  if (out.schedule) schedule_background_sync();
  co_return out.reply;
}

// No action of this namespace is served yet.
awaitable<ojson> handle_sync(std::string action, ojson params) { throw NotImplemented(action); co_return nullptr; }

}  // namespace qv::rpc
