// The exec namespace: reads a run's parameters, reads its hosts on the worker pool and hands them to
// the runner's jobs (term/exec_jobs.hpp), which the runner view polls.
#include "rpc/exec.hpp"

#include <algorithm>

#include "core/pyrules.hpp"
#include "rpc/handlers.hpp"
#include "term/exec_jobs.hpp"

namespace qv::rpc::exec {

namespace {

namespace run = qv::term::exec;

awaitable<ojson> start_job(const ojson& params) {
  std::string command = strip(param::any_text(params, "command"));
  if (command.empty()) throw RpcError(ERR_BAD_PARAMS, "validation_error", ojson{{"field", "command"}});
  ojson ids = param::member(params, "host_ids");
  if (!ids.is_array() || ids.empty()) throw RpcError(ERR_BAD_PARAMS, "validation_error", ojson{{"field", "host_ids"}});
  int64_t par = param::integer(params, "parallelism", run::DEFAULT_PARALLELISM);
  int parallelism = int(std::clamp<int64_t>(par, 1, run::MAX_PARALLELISM));

  // The store is read on the worker pool; a sign-out meanwhile stores no job.
  auto lookup = [ids] { return run::lookup_hosts(ids); };
  std::vector<std::optional<Host>> found = co_await run_blocking(std::move(lookup));
  require_sign_in(SIGN_IN);
  co_return run::start_job(command, ids, std::move(found), parallelism);
}

awaitable<ojson> dispatch(const std::string& action, const ojson& params) {
  const ojson& job_id = param::member(params, "job_id");
  if (action == "run") co_return co_await start_job(params);
  if (action == "status") co_return run::job_status(job_id);
  if (action == "cancel") {
    run::cancel_job(job_id);
  } else {
    run::forget_job(job_id);
  }
  co_return ojson{{"ok", true}};
}

}  // namespace

void purge_jobs() { run::purge_jobs(); }

}  // namespace qv::rpc::exec

namespace qv::rpc {

awaitable<ojson> handle_exec(std::string action, ojson params) {
  if (action != "run" && action != "status" && action != "cancel" && action != "forget") throw NotImplemented(action);
  require_sign_in(exec::SIGN_IN);
  try {
    co_return co_await exec::dispatch(action, params);
  } catch (const qv::term::exec::JobNotFound&) {
    throw RpcError(exec::ERR_JOB_NOT_FOUND, "job_not_found");
  }
}

}  // namespace qv::rpc
