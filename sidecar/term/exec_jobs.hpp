// The multi-host runner's jobs: one command on many stored hosts with bounded parallelism, each
// host a row of the job's grid (status, exit code, output, error, duration), kept in memory for the
// runner view to poll; at most MAX_JOBS jobs, finished ones leaving first.
//
// Owner thread: the event loop. Jobs and their rows are read and changed there only; the hosts run
// on the runner's own pool (term/exec_runner.hpp), whose threads read nothing but a job's
// cancellation. Nothing here is logged.
#pragma once
#include <optional>
#include <stdexcept>
#include <vector>

#include "core/models_terminal.hpp"

namespace qv::term::exec {

// JobNotFound: no job of that id.
struct JobNotFound : std::runtime_error {
  JobNotFound() : std::runtime_error("job_not_found") {}
};

// lookup_hosts: each id's host (none when not found), read from one load of the store. Blocking:
// worker threads only.
std::vector<std::optional<Host>> lookup_hosts(const ojson& ids);

// start_job: a new job for the hosts of `ids` (`found` from lookup_hosts, in the same order; a host
// not found is a row "error" "host_not_found" at once), stored, its first runners started; the job's
// id and its rows as created.
ojson start_job(const std::string& command, const ojson& ids, std::vector<std::optional<Host>> found, int parallelism);
// job_status: {job_id, done, cancelled, rows}. JobNotFound.
ojson job_status(const ojson& job_id);
// cancel_job: the job's cancellation: running hosts stop at their next step, waiting ones are
// "canceled" now. JobNotFound.
void cancel_job(const ojson& job_id);
// forget_job: the job cancelled and forgotten; nothing for an unknown id.
void forget_job(const ojson& job_id);
// purge_jobs: every job cancelled and forgotten (sign-out), so captured output does not outlive the
// signed-in state; idempotent.
void purge_jobs();

}  // namespace qv::term::exec
