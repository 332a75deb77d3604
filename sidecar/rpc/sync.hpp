// Background sync after local changes: the vault is local-first, a change is answered at once and
// the cloud is brought up to date afterwards.
#pragma once
#include <cstdint>
#include <functional>

#include "core/async.hpp"
#include "errors.hpp"

namespace qv::rpc {

// schedule_background_sync: starts one best-effort push and pull without making the caller wait.
// Never fails.
void schedule_background_sync();

// auto_sync: one best-effort push and pull under the sync lock, awaited; answers the SyncStatus
// ({"synced": true} or {"synced": false, "error": code}). Never fails.
awaitable<ojson> auto_sync();

// background_syncs_scheduled: how many background syncs this process has scheduled so far.
uint64_t background_syncs_scheduled();

// pending_sync_status: the `sync` member of a change's immediate reply: synced false, pending true.
ojson pending_sync_status();

// LocalOutcome: what a local vault action answers, and whether it changed the vault.
struct LocalOutcome {
  ojson reply;
  bool schedule = false;
};
using LocalWork = std::function<LocalOutcome(const ojson&)>;

// run_local: runs work with params on the worker pool (store reads and writes, key generation),
// schedules one background sync when it changed the vault, and answers its reply. work must outlive
// the call.
awaitable<ojson> run_local(const LocalWork& work, ojson params);

}  // namespace qv::rpc
