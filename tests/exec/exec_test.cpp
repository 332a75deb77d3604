// exec.* through the real backend against a real sshd: per-host reasons of a mixed job, output
// caps, the deadline, cancel, a command killed by a signal, job eviction and sign-out.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "exec/exec_env.hpp"

using namespace exectest;
using qvtest::Sshd;
using namespace std::chrono_literals;

namespace {

// A WireGuard configuration for the "wg" host of the mixed job; a host that carries one is
// expected to end as wg_unsupported.
const char* WG_TEXT =
    "[Interface]\nPrivateKey = d2dQcml2S2V5WlpaOXhBQUFBQUFBQUFBQUFBQUFBQUE=\nAddress = 10.9.0.2/32\n\n"
    "[Peer]\nPublicKey = cGVlcg==\nEndpoint = 10.1.2.3:51820\nAllowedIPs = 10.9.0.0/24\n";

// Starts a job and returns the reply at once, with its job_id and first rows, without waiting for
// the end. A null parallelism is left out of the request, so the backend's own default applies.
ojson run(ExecEnv& env, const std::string& command, ojson ids, ojson parallelism = nullptr) {
  ojson p = {{"command", command}, {"host_ids", ids}};
  if (!parallelism.is_null()) p["parallelism"] = parallelism;
  return env.ok("exec.run", p);
}

// exec_thread_wakeups: the voluntary context switches of the backend's runner threads so far.
long exec_thread_wakeups(pid_t pid) {
  // Counts only threads alive at this moment, since a thread's entry under /proc leaves with it.
  // Callers take the difference of two readings.
  long sum = 0;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::string comm;
    std::getline(std::ifstream(t.path() / "comm"), comm);
    // The kernel keeps at most 15 characters of a thread name; this 13-character prefix fits and
    // leaves room for a short suffix.
    if (comm.rfind("quorvane-exec", 0) != 0) continue;
    std::ifstream status(t.path() / "status");
    // The match must be at the start of the line, which keeps nonvoluntary_ctxt_switches out of
    // the sum. The label is 24 characters long, and stol skips the blank after it.
    for (std::string line; std::getline(status, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) sum += std::stol(line.substr(24));
  }
  return sum;
}

}  // namespace

// A run sleeps while its command is quiet: its thread wakes for output, the end, a cancel or the
// deadline, not on a timer (a 20 ms poll would wake it about 150 times in 3 s).
TEST(Exec, AQuietCommandLeavesItsThreadAsleep) {
  Sshd d;
  ExecEnv env;
  env.trust(d);
  ojson hid = env.host(d, "h")["id"];
  // About 4 s in all: one line after 1 s, then 3 s of silence, then the last line.
  ojson quiet = run(env, "sleep 1; echo started; sleep 3; echo done", {hid});
  ASSERT_TRUE(qvtest::wait_until(
      [&] { return env.ok("exec.status", {{"job_id", quiet["job_id"]}})["rows"][0]["status"] == "running"; }, 20s));
  std::this_thread::sleep_for(1500ms);  // past the connect, into the quiet part
  // Some 1.5 s have passed since the row was seen running, so about 2.5 s of silence remain
  // between the two readings.
  long before = exec_thread_wakeups(env.sidecar().pid());
  ojson st = env.wait_done(quiet["job_id"], 30s);
  long wakeups = exec_thread_wakeups(env.sidecar().pid()) - before;
  EXPECT_EQ(st["rows"][0]["status"], "done") << st.dump();
  EXPECT_EQ(st["rows"][0]["stdout"], "started\ndone\n");
  // A 20 ms poll would add about 125 wakeups in 2.5 s; the limit of 40 leaves room for the last
  // output and the end of the command.
  EXPECT_LT(wakeups, 40) << "the runner's threads woke " << wakeups << " times during 2.5 s of silence";

  // A cancel wakes a quiet run at once.
  ojson slow = run(env, "sleep 30", {hid});
  ASSERT_TRUE(qvtest::wait_until(
      [&] { return env.ok("exec.status", {{"job_id", slow["job_id"]}})["rows"][0]["status"] == "running"; }, 20s));
  std::this_thread::sleep_for(1s);
  // The clock starts before the request, so the 2 s limit covers the cancel call and the wait for
  // the row, against a command that would sleep for 30 s.
  auto t0 = std::chrono::steady_clock::now();
  env.ok("exec.cancel", {{"job_id", slow["job_id"]}});
  ojson cs = env.wait_done(slow["job_id"], 10s);
  EXPECT_EQ(cs["rows"][0]["status"], "canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST(Exec, ParametersAndUnknownJobs) {
  ExecEnv env;
  struct Case {
    ojson params;
    std::string field;
  };
  // A blank command is refused like a missing one, and host_ids must be a non-empty array: the
  // text "1" is refused too. Each error names the field at fault.
  std::vector<Case> cases = {
      {{{"command", "   "}, {"host_ids", {1}}}, "command"},
      {{{"host_ids", {1}}}, "command"},
      {{{"command", "true"}, {"host_ids", ojson::array()}}, "host_ids"},
      {{{"command", "true"}, {"host_ids", "1"}}, "host_ids"},
      {{{"command", "true"}}, "host_ids"},
  };
  for (auto& c : cases) {
    ojson e = env.error("exec.run", c.params);
    EXPECT_EQ(e.value("code", 0), -32070) << c.params.dump();
    EXPECT_EQ(e.value("message", ""), "validation_error");
    EXPECT_EQ(e.value("data", ojson()), (ojson{{"field", c.field}})) << c.params.dump();
  }
  for (std::string m : {"exec.status", "exec.cancel"}) {
    ojson e = env.error(m, {{"job_id", "nope"}});
    EXPECT_EQ(e.value("code", 0), -32071) << m;
    EXPECT_EQ(e.value("message", ""), "job_not_found");
  }
  // Unlike status and cancel, forget answers ok for a job it does not know, so repeating it does
  // no harm.
  EXPECT_EQ(env.ok("exec.forget", {{"job_id", "nope"}}), (ojson{{"ok", true}}));
  // -32601 is the JSON-RPC code for an unknown method.
  EXPECT_EQ(env.error("exec.nothing", ojson::object()).value("code", 0), -32601);
}

TEST(Exec, MixedJobGivesEachRowItsReason) {
  Sshd d;
  ExecEnv env;
  env.trust(d);
  ojson good1 = env.host(d, "good1"), good2 = env.host(d, "good2");
  ojson telnet = env.host(d, "telnet", {{"protocol", "telnet"}});
  ojson jump = env.host(d, "jump", {{"jump_host_id", good1["id"]}});
  ojson wg = env.host(d, "wg", {{"wg_config", WG_TEXT}});
  // The same server under another name: the trust set up for d does not cover "localhost", so this
  // row must stop at the host key.
  ojson untrusted = env.host(d, "untrusted", {{"address", "localhost"}});
  ojson nocreds = env.host(d, "nocreds", {{"identity", {{"username", d.user()}}}});
  ojson wrongpw = env.host(d, "wrongpw", {{"identity", {{"username", d.user()}, {"password", "not-it"}}}});
  ojson closed = env.host(d, "closed", {{"port", qvtest::free_port()}});
  qvtest::TempDir keys;
  ojson locked_key = env.ok("keys.import", {{"label", "locked"},
                                            {"private_key", qvtest::make_key(keys.path(), "locked", "ed25519", "secret")},
                                            {"passphrase", "secret"}});
  ojson locked = env.host(d, "locked", {{"identity", {{"username", d.user()}, {"ssh_key_id", locked_key["id"]}}}});
  // Taken before the run and compared at the end, to show that meeting an unknown key writes
  // nothing.
  std::string known_before = env.known_hosts_text();

  // The order here is the order of the rows and of the want table below. The last id is sent as
  // text, and its row must give it back as text while still finding the host good2.
  ojson ids = {good1["id"], 987654, telnet["id"], jump["id"], wg["id"], untrusted["id"], nocreds["id"],
               wrongpw["id"], closed["id"], locked["id"], std::to_string(good2["id"].get<int64_t>())};
  // Writes to both streams and exits with 3, so that each part of a result can be told apart. A
  // parallelism of 16 exceeds the 11 rows, so no row waits for another.
  ojson started = run(env, "printf 'out\\n'; printf 'err\\n' >&2; exit 3", ids, 16);
  ASSERT_EQ(started["job_id"].get<std::string>().size(), 16u);
  ASSERT_EQ(started["rows"].size(), ids.size());
  // An id without a host is settled in the first reply: its label falls back to the id as text,
  // and nothing was run, so it has no exit code or duration.
  EXPECT_EQ(started["rows"][1], (ojson{{"host_id", 987654}, {"label", "987654"}, {"status", "error"}, {"exit_code", nullptr},
                                       {"stdout", ""}, {"stderr", ""}, {"error", "host_not_found"}, {"duration_ms", nullptr}}));
  EXPECT_EQ(started["rows"][0]["label"], "good1");
  // At creation every host that was found waits its turn.
  for (size_t i = 0; i < ids.size(); ++i)
    if (i != 1) {
      EXPECT_EQ(started["rows"][i]["status"], "pending") << started["rows"][i].dump();
    }

  ojson st = env.wait_done(started["job_id"]);
  ASSERT_TRUE(st["done"].get<bool>());
  EXPECT_FALSE(st["cancelled"].get<bool>());
  struct Want {
    std::string status;
    ojson error;
  };
  std::vector<Want> want = {{"done", nullptr},
                            {"error", "host_not_found"},
                            {"error", "telnet_unsupported"},
                            {"error", "jump_unsupported"},
                            {"error", "wg_unsupported"},
                            {"error", "host_key_unknown"},
                            {"error", "needs_credentials"},
                            {"error", "auth_failed"},
                            {"error", "unreachable"},
                            {"error", "exec_failed"},
                            {"done", nullptr}};
  for (size_t i = 0; i < want.size(); ++i) {
    const ojson& r = st["rows"][i];
    EXPECT_EQ(r["host_id"], ids[i]) << i;
    EXPECT_EQ(r["status"], want[i].status) << r.dump();
    EXPECT_EQ(r["error"], want[i].error) << r.dump();
    // Row 1 was never started, so only the other rows must have a duration, failed ones included.
    if (i != 1) {
      EXPECT_TRUE(r["duration_ms"].is_number_integer()) << r.dump();
    }
  }
  // The two rows that really ran. An exit code of 3 still counts as "done": the status tells
  // whether the command ran, not whether it succeeded.
  for (size_t i : {0u, 10u}) {
    EXPECT_EQ(st["rows"][i]["exit_code"], 3);
    EXPECT_EQ(st["rows"][i]["stdout"], "out\n");
    EXPECT_EQ(st["rows"][i]["stderr"], "err\n");
  }
  EXPECT_EQ(st["rows"][10]["label"], "good2");
  EXPECT_EQ(env.known_hosts_text(), known_before) << "an untrusted key was saved";
}

TEST(Exec, CapsDeadlineSignalsCancelAndSignOut) {
  Sshd d;
  ExecEnv env;
  env.trust(d);
  ojson h = env.host(d, "h");
  ojson hid = h["id"];
  // 1 MB of output (after one byte, two-byte characters, so the cap cuts one in half).
  ojson big = run(env, "printf a; yes 'é' | tr -d '\\n' | head -c 1048576", {hid});
  // Started now and checked last, so its long wait for the deadline overlaps the other jobs.
  ojson forever = run(env, "sleep 1000", {hid});
  ojson killed = run(env, "kill -9 $$", {hid});
  // With a parallelism of 1 the unknown host takes no turn, row 1 runs, and rows 2 and 3 wait. The
  // same id given three times makes three rows.
  ojson cancel = run(env, "sleep 30", {987654, hid, hid, hid}, 1);

  // Cancel once the first host runs: the running row and the waiting ones end "canceled".
  ASSERT_TRUE(qvtest::wait_until(
      [&] { return env.ok("exec.status", {{"job_id", cancel["job_id"]}})["rows"][1]["status"] == "running"; }, 20s));
  EXPECT_EQ(env.ok("exec.cancel", {{"job_id", cancel["job_id"]}}), (ojson{{"ok", true}}));
  // Read straight after the cancel: the waiting rows must already be canceled. Row 1 is checked
  // only after wait_done, because its command has to be ended first.
  ojson cs = env.ok("exec.status", {{"job_id", cancel["job_id"]}});
  EXPECT_TRUE(cs["cancelled"].get<bool>());
  EXPECT_EQ(cs["rows"][2]["status"], "canceled");
  EXPECT_EQ(cs["rows"][3]["status"], "canceled");
  cs = env.wait_done(cancel["job_id"], 20s);
  EXPECT_TRUE(cs["done"].get<bool>());
  EXPECT_EQ(cs["rows"][0]["error"], "host_not_found") << "a finished row changed";
  EXPECT_EQ(cs["rows"][1]["status"], "canceled");
  EXPECT_TRUE(cs["rows"][1]["error"].is_null());

  ojson ks = env.wait_done(killed["job_id"], 20s);
  EXPECT_EQ(ks["rows"][0]["status"], "done") << ks.dump();
  // A command ended by a signal has no exit status of its own; the row is still "done" and reports
  // -1.
  EXPECT_EQ(ks["rows"][0]["exit_code"], -1);
  EXPECT_LT(ks["rows"][0].value("duration_ms", 99999), 10000);

  ojson bs = env.wait_done(big["job_id"], 60s);
  std::string out = bs["rows"][0].value("stdout", "");
  // The cap is 65536 bytes: "a" and 32767 two-byte characters fill 65535, and the one byte left
  // holds half a character. That half comes back as U+FFFD, three bytes in UTF-8, so the expected
  // text is 65538 bytes long.
  std::string want = "a";
  for (int i = 0; i < 32767; ++i) want += "é";
  want += "\xEF\xBF\xBD";
  EXPECT_EQ(out.size(), want.size());
  EXPECT_TRUE(out == want) << "output not cut at 65536 bytes";
  // The command still reaches its normal end: output past the cap is dropped without stopping it.
  EXPECT_EQ(bs["rows"][0]["exit_code"], 0);

  ojson fs = env.wait_done(forever["job_id"], 90s);
  EXPECT_EQ(fs["rows"][0]["status"], "error");
  EXPECT_EQ(fs["rows"][0]["error"], "exec_timeout");
  int64_t ms = fs["rows"][0].value("duration_ms", 0);
  // The command would sleep for 1000 s, so only the deadline can end it; the bounds allow for one
  // of about 60 s plus some delay.
  EXPECT_GE(ms, 59000);
  EXPECT_LT(ms, 75000);

  // Sign-out drops every job.
  env.ok("auth.logout", ojson::object());
  // Signed out, the request is refused for want of a session (-32050); after the new sign-in the
  // same id is an unknown job (-32071), which shows that the job itself is gone.
  EXPECT_EQ(env.error("exec.status", {{"job_id", big["job_id"]}}).value("code", 0), -32050);
  env.ok("auth.login", {{"email", ExecEnv::EMAIL}, {"password", ExecEnv::PASSWORD}});
  EXPECT_EQ(env.error("exec.status", {{"job_id", big["job_id"]}}).value("code", 0), -32071);
}

TEST(Exec, OnlyFinishedJobsAreEvicted) {
  Sshd d;
  ExecEnv env;
  env.trust(d);
  ojson hid = env.host(d, "h")["id"];
  // The oldest job of all, so eviction by age alone would remove it first.
  std::string running = run(env, "sleep 30", {hid})["job_id"];
  std::vector<std::string> finished;
  // A job for an unknown host is finished as soon as it is created, so these 49 need no connection
  // and, with the running one, make 50.
  for (int i = 0; i < 49; ++i) finished.push_back(run(env, "true", {987654})["job_id"]);
  // 50 jobs: the next one evicts the oldest finished job, never the running one.
  std::string fresh = run(env, "true", {987654})["job_id"];
  EXPECT_EQ(env.error("exec.status", {{"job_id", finished[0]}}).value("code", 0), -32071);
  EXPECT_FALSE(env.ok("exec.status", {{"job_id", running}})["done"].get<bool>());
  // The second-oldest finished job is still there: one new job evicts just one old one.
  EXPECT_EQ(env.ok("exec.status", {{"job_id", finished[1]}})["job_id"], finished[1]);
  EXPECT_EQ(env.ok("exec.status", {{"job_id", fresh}})["job_id"], fresh);
  // Forgetting a job cancels it and removes it.
  EXPECT_EQ(env.ok("exec.forget", {{"job_id", running}}), (ojson{{"ok", true}}));
  EXPECT_EQ(env.error("exec.status", {{"job_id", running}}).value("code", 0), -32071);
}

TEST(Exec, ParallelismIsHeldWithinBounds) {
  Sshd d;
  ExecEnv env;
  env.trust(d);
  ojson hid = env.host(d, "h")["id"];
  struct Case {
    ojson parallelism;
    int hosts;
    int most;  // hosts running at once at most (and reached)
  };
  // 0 is raised to 1 and 100 lowered to 16; a value that is not a number, or none at all, gives 3.
  // Each case has more hosts than its limit, so some rows must wait.
  std::vector<Case> cases = {{0, 3, 1}, {"x", 6, 3}, {nullptr, 6, 3}, {100, 20, 16}};
  for (auto& c : cases) {
    ojson ids = ojson::array();
    for (int i = 0; i < c.hosts; ++i) ids.push_back(hid);
    // Two seconds per row keep the running rows overlapping long enough for the status polls to
    // see them together.
    std::string job = run(env, "sleep 2", ids, c.parallelism)["job_id"];
    int peak = 0;
    qvtest::wait_until(
        [&] {
          ojson st = env.ok("exec.status", {{"job_id", job}});
          int running = 0;
          for (auto& r : st["rows"]) running += r["status"] == "running";
          // The wait's condition also takes the samples. Comparing the peak for equality checks
          // both that the limit is reached and that no sample exceeds it.
          peak = std::max(peak, running);
          return st.value("done", false);
        },
        60s);
    EXPECT_EQ(peak, c.most) << c.parallelism.dump();
    ojson st = env.ok("exec.status", {{"job_id", job}});
    for (auto& r : st["rows"]) EXPECT_EQ(r["status"], "done") << r.dump();
  }
}
