/*
 * Runs one command on many hosts and keeps a row of results per host, which job_status reports.
 * start_job queues the hosts that were found and spawns runner coroutines; each takes the next
 * host and awaits one, which hands the blocking run to a worker and writes the outcome into the
 * host's row. Workers touch neither jobs nor rows: they share just the Cancel object and post
 * their outcome back to the loop. Runners hold the job by shared pointer, so it lives until they
 * end even when it has left the table.
 */
#include "term/exec_jobs.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "app/appenv.hpp"
#include "app/errors.hpp"
#include "core/async.hpp"
#include "core/pyrules.hpp"
#include "core/random.hpp"
#include "term/exec_runner.hpp"
#include "term/host_params.hpp"

namespace qv::term::exec {

namespace {

struct Job {
  std::string job_id;
  ojson rows = ojson::array();
  // Shared with the workers, since a blocking run can outlast both the wait in one and the job
  // itself.
  std::shared_ptr<Cancel> cancel = std::make_shared<Cancel>();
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

JobPtr job_or_throw(const ojson& id) {
  auto j = find_job(id);
  if (!j) throw JobNotFound();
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
  if (js.size() < MAX_JOBS) return;
  // With exactly MAX_JOBS jobs stored, drop is 1, which makes room for the new one. Unfinished
  // jobs are stepped over, so the table can exceed MAX_JOBS while too few are done.
  size_t drop = js.size() - (MAX_JOBS - 1);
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
  ExecResult result;
  std::string reason;  // empty: success
};

// one: a host holding a slot of its job.
awaitable<void> one(JobPtr job, size_t idx, Host host, std::string command) {
  ojson& row = job->rows[idx];
  // Runners go on taking hosts after a cancel; each of those ends here without reaching a worker.
  if (job->cancel->cancelled()) {
    row["status"] = "canceled";
    co_return;
  }
  row["status"] = "running";
  auto t0 = std::chrono::steady_clock::now();
  auto out = std::make_shared<Outcome>();
  // The timer is the wake-up as well as the limit: the posted outcome cancels it, else it expires
  // after OUTER_WAIT.
  auto timer = std::make_shared<asio::steady_timer>(loop(), OUTER_WAIT);
  submit([out, timer, cancel = job->cancel, host = std::move(host), command = std::move(command)] {
    Outcome o;
    try {
      o.result = exec_blocking(host, command, *cancel);
    } catch (const ExecError& e) {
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
  // as_tuple turns the timer's cancellation into a value instead of an exception; the code is
  // ignored because out->done tells an outcome from a time-out.
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  ojson& r = job->rows[idx];
  // An outcome that arrives later changes only out, so the row stays at exec_timeout.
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
  // Counted from before submit, so time spent waiting for a free worker is included.
  r["duration_ms"] =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

// runner: one slot of the job's parallelism, taking queued hosts in order.
awaitable<void> runner(JobPtr job, std::string command) {
  // No co_await lies between the test and the increment, so runners on the loop do not take the
  // same host twice.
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

ojson status_of(const Job& j) {
  ojson r = ojson::object();
  r["job_id"] = j.job_id;
  r["done"] = j.done;
  r["cancelled"] = j.cancel->cancelled();
  r["rows"] = j.rows;
  return r;
}

}  // namespace

// The result has one entry per id in the same order, empty where the look-up failed; start_job
// relies on this to pair found[i] with ids[i].
std::vector<std::optional<Host>> lookup_hosts(const ojson& ids) {
  auto store = make_query_storage();
  std::vector<std::optional<Host>> out;
  for (const ojson& id : ids) {
    try {
      out.emplace_back(hosts::resolve_host(id, *store));
    } catch (const hosts::HostLookupError&) {
      out.emplace_back();
    }
  }
  return out;
}

ojson start_job(const std::string& command, const ojson& ids, std::vector<std::optional<Host>> found, int parallelism) {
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
      // rows.size() is the index this row gets from the push_back below: with the second of three
      // ids not found, the queue holds rows 0 and 2.
      job->queue.emplace_back(job->rows.size(), *host);
    }
    job->rows.push_back(std::move(row));
  }
  evict_done();
  job->job_id = urlsafe_token(12);
  jobs().push_back(job);
  // Ten hosts with parallelism 4 get 4 runners, two hosts get 2; with no host there is no runner
  // to set done, so it is set here.
  job->runners = int(std::min<size_t>(size_t(parallelism), job->queue.size()));
  if (job->runners == 0) job->done = true;
  // The reply shows the rows as the job was created: a runner started here begins at once.
  ojson r = ojson::object();
  r["job_id"] = job->job_id;
  r["rows"] = job->rows;
  for (int i = 0; i < job->runners; ++i) asio::co_spawn(loop(), runner(job, command), asio::detached);
  return r;
}

ojson job_status(const ojson& job_id) { return status_of(*job_or_throw(job_id)); }

void cancel_job(const ojson& job_id) { cancel(*job_or_throw(job_id)); }

// An unknown id is ignored here, unlike in job_status and cancel_job, which throw JobNotFound.
void forget_job(const ojson& job_id) {
  if (auto j = find_job(job_id)) {
    cancel(*j);
    auto& js = jobs();
    js.erase(std::find(js.begin(), js.end(), j));
  }
}

void purge_jobs() {
  for (auto& j : jobs()) cancel(*j);
  jobs().clear();
}

}  // namespace qv::term::exec
