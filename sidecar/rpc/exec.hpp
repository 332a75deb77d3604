// Multi-host command runs: the jobs kept in memory for the runner view.
#pragma once

namespace qv::rpc::exec {

// purge_jobs: marks every job cancelled and forgets them all (sign-out); idempotent. No job is kept
// yet, so there is nothing to purge.
inline void purge_jobs() {}

}  // namespace qv::rpc::exec
