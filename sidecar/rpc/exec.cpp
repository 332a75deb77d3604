// The exec namespace: one command on many stored hosts as a background job with bounded
// parallelism, polled by the runner view. Jobs and their rows live on the event loop only; worker
// threads of the runner's pool read nothing but the job's cancellation.
#include "rpc/exec.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "app/appenv.hpp"
#include "core/pyrules.hpp"
#include "core/random.hpp"
#include "rpc/handlers.hpp"
#include "rpc/term.hpp"
#include "term/host_params.hpp"

namespace qv::rpc::exec {

namespace {

namespace run = qv::term::exec;

struct Job {
  std::string job_id;
  ojson rows = ojson::array();
  std::shared_ptr<run::Cancel> cancel = std::make_shared<run::Cancel>();
  bool done = false;
  // The hosts to run: (row index, host), taken in order by the job's runners.
  std::vector<std::pair<size_t, Host>> queue;
  size_t next = 0;
  int runners = 0;
};
using JobPtr = std::shared_ptr<Job>;

// JOBS, oldest first.
std::vector<JobPtr>& jobs() {
  static std::vector<JobPtr> j;
  return j;
}

JobPtr find_job(const ojson& id) {
  if (!id.is_string()) return nullptr;
  for (auto& j : jobs())
    if (j->job_id == id.get<std::string>()) return j;
  return nullptr;
}

JobPtr job_or_404(const ojson& params) {
  auto j = find_job(param::member(params, "job_id"));
  if (!j) throw RpcError(ERR_JOB_NOT_FOUND, "job_not_found");
  return j;
}

void cancel(Job& j) {
  j.cancel->cancel();
  // Hosts still waiting for a slot are canceled now.
  for (size_t i = j.next; i < j.queue.size(); ++i) j.rows[j.queue[i].first]["status"] = "canceled";
}

// evict_done: before a new job is stored, the oldest finished jobs leave a full table.
void evict_done() {
  auto& js = jobs();
  if (js.size() < run::MAX_JOBS) return;
  size_t drop = js.size() - (run::MAX_JOBS - 1);
  for (auto it = js.begin(); it != js.end() && drop;) {
    if ((*it)->done) {
      it = js.erase(it);
      --drop;
    } else {
      ++it;
    }
  }
}

struct Outcome {
  bool done = false;
  run::ExecResult result;
  std::string reason;  // empty: success
};

// one: a host holding a slot of its job.
awaitable<void> one(JobPtr job, size_t idx, Host host, std::string command) {
  ojson& row = job->rows[idx];
  if (job->cancel->cancelled()) {
    row["status"] = "canceled";
    co_return;
  }
  row["status"] = "running";
  auto t0 = std::chrono::steady_clock::now();
  auto out = std::make_shared<Outcome>();
  auto timer = std::make_shared<asio::steady_timer>(loop(), run::OUTER_WAIT);
  run::submit([out, timer, cancel = job->cancel, host = std::move(host), command = std::move(command)] {
    Outcome o;
    try {
      o.result = run::exec_blocking(host, command, *cancel);
    } catch (const run::ExecError& e) {
      o.reason = e.reason;
    } catch (...) {
      o.reason = "exec_failed";
    }
    asio::post(loop(), [out, timer, o = std::move(o)]() mutable {
      *out = std::move(o);
      out->done = true;
      timer->cancel();
    });
  });
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  ojson& r = job->rows[idx];
  if (!out->done) {
    r["status"] = "error";
    r["error"] = "exec_timeout";
  } else if (out->reason.empty()) {
    r["exit_code"] = out->result.exit_code;
    r["stdout"] = out->result.out;
    r["stderr"] = out->result.err;
    r["status"] = "done";
  } else if (out->reason == "canceled") {
    r["status"] = "canceled";
  } else {
    r["status"] = "error";
    r["error"] = out->reason;
  }
  r["duration_ms"] =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

// runner: one slot of the job's parallelism, taking queued hosts in order.
awaitable<void> runner(JobPtr job, std::string command) {
  while (job->next < job->queue.size()) {
    size_t k = job->next++;
    try {
      co_await one(job, job->queue[k].first, job->queue[k].second, command);
    } catch (...) {
      ojson& r = job->rows[job->queue[k].first];
      r["status"] = "error";
      r["error"] = "exec_failed";
    }
  }
  if (--job->runners == 0) job->done = true;
}

ojson job_status(const Job& j) {
  ojson r = ojson::object();
  r["job_id"] = j.job_id;
  r["done"] = j.done;
  r["cancelled"] = j.cancel->cancelled();
  r["rows"] = j.rows;
  return r;
}

// lookup_hosts: each id's host (none when not found), read from one load of the store.
std::vector<std::optional<Host>> lookup_hosts(const ojson& ids) {
  auto store = make_query_storage();
  std::vector<std::optional<Host>> out;
  for (const ojson& id : ids) {
    try {
      out.emplace_back(qv::term::hosts::resolve_host(id, *store));
    } catch (const qv::term::hosts::HostLookupError&) {
      out.emplace_back();
    }
  }
  return out;
}

awaitable<ojson> start_job(const ojson& params) {
  std::string command = strip(param::any_text(params, "command"));
  if (command.empty()) throw RpcError(ERR_BAD_PARAMS, "validation_error", ojson{{"field", "command"}});
  ojson ids = param::member(params, "host_ids");
  if (!ids.is_array() || ids.empty()) throw RpcError(ERR_BAD_PARAMS, "validation_error", ojson{{"field", "host_ids"}});
  int64_t par = param::integer(params, "parallelism", run::DEFAULT_PARALLELISM);
  int parallelism = int(std::clamp<int64_t>(par, 1, run::MAX_PARALLELISM));

  // The store is read on the worker pool; a sign-out meanwhile stores no job.
  auto lookup = [ids] { return lookup_hosts(ids); };
  std::vector<std::optional<Host>> found = co_await run_blocking(std::move(lookup));
  require_sign_in(SIGN_IN);

  auto job = std::make_shared<Job>();
  for (size_t i = 0; i < ids.size(); ++i) {
    const ojson& id = ids[i];
    ojson row = ojson::object();
    row["host_id"] = id;
    row["label"] = str_of(id);
    row["status"] = "pending";
    row["exit_code"] = nullptr;
    row["stdout"] = "";
    row["stderr"] = "";
    row["error"] = nullptr;
    row["duration_ms"] = nullptr;
    std::optional<Host>& host = found[i];
    if (!host) {
      row["status"] = "error";
      row["error"] = "host_not_found";
    } else {
      ojson label = host->label(), address = host->address();
      if (label.is_string() && !label.get<std::string>().empty()) row["label"] = label;
      else if (address.is_string() && !address.get<std::string>().empty()) row["label"] = address;
      job->queue.emplace_back(job->rows.size(), *host);
    }
    job->rows.push_back(std::move(row));
  }
  evict_done();
  job->job_id = urlsafe_token(12);
  jobs().push_back(job);
  job->runners = int(std::min<size_t>(size_t(parallelism), job->queue.size()));
  if (job->runners == 0) job->done = true;
  // The reply shows the rows as the job was created: a runner started here begins at once.
  ojson r = ojson::object();
  r["job_id"] = job->job_id;
  r["rows"] = job->rows;
  for (int i = 0; i < job->runners; ++i) asio::co_spawn(loop(), runner(job, command), asio::detached);
  co_return r;
}

}  // namespace

void purge_jobs() {
  for (auto& j : jobs()) cancel(*j);
  jobs().clear();
}

}  // namespace qv::rpc::exec

namespace qv::rpc {

awaitable<ojson> handle_exec(std::string action, ojson params) {
  using namespace exec;
  if (action != "run" && action != "status" && action != "cancel" && action != "forget") throw NotImplemented(action);
  require_sign_in(SIGN_IN);
  ojson r = ojson::object();
  if (action == "run") {
    r = co_await start_job(params);
  } else if (action == "status") {
    r = job_status(*job_or_404(params));
  } else if (action == "cancel") {
    cancel(*job_or_404(params));
    r["ok"] = true;
  } else {
    if (auto j = find_job(param::member(params, "job_id"))) {
      cancel(*j);
      auto& js = jobs();
      js.erase(std::find(js.begin(), js.end(), j));
    }
    r["ok"] = true;
  }
  co_return r;
}

}  // namespace qv::rpc
