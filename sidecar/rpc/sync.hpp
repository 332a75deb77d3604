// The sync namespace and the background sync. The vault is local-first: a change is written and
// answered at once, and the cloud is brought up to date afterwards; a failed sync only leaves the
// change pending. Every sync of the process (sync.pull, sync.push, each auto_sync) holds the one sync
// lock of the event loop for its whole sequence of steps, waiters served in arrival order. Each step
// runs on the worker pool as one writing unit under STORE_LOCK, and writes nothing once the account
// changed under it (a sign-out or another sign-in while it waited on the server).
#pragma once
#include <cstdint>
#include <functional>

#include "core/async.hpp"
#include "app/errors.hpp"

namespace qv::rpc {

// SyncStatus, the `sync` member of replies: {"synced": true}; {"synced": false, "pending": true}
// (a change's immediate reply); {"synced": false, "error": code} (a sync ran and failed, code one of
// -32020, -32021, -32030, -32031, -32603).

// schedule_background_sync: starts one auto_sync on the event loop without making the caller wait;
// its result is dropped. Never fails.
void schedule_background_sync();

// auto_sync: under the sync lock, a pull first when the account was never synced (no last_synced),
// then a push, then a pull; the first failing step ends it. Answers the SyncStatus. Never fails.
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
