// One command on 50 host records (one loopback sshd) through exec.run with parallelism 16, beside
// OpenSSH's client running the same command on the same server 50 times, 16 at a time.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "exec/exec_env.hpp"

using namespace std::chrono_literals;
using exectest::ojson;

int main(int argc, char** argv) {
  constexpr int HOSTS = 50;
  try {
    qvtest::Sshd d;
    qvtest::TempDir keys;
    std::string pem = qvtest::make_key(keys.path(), "id", "ed25519");
    d.authorize_key(qvtest::read_text(keys.path() / "id.pub"));
    exectest::ExecEnv env;
    env.trust(d);
    ojson key = env.ok("keys.import", {{"label", "bench"}, {"private_key", pem}});
    ojson ids = ojson::array();
    // Every record points at the same server and login and differs only in its label, h0 to h49,
    // so the run makes 50 targets out of one sshd.
    for (int i = 0; i < HOSTS; ++i)
      ids.push_back(env.host(d, "h" + std::to_string(i),
                             {{"identity", {{"username", d.user()}, {"ssh_key_id", key["id"]}}}})["id"]);

    // Key import and host creation stay outside the timed span, which runs from the exec.run call
    // until wait_done returns.
    auto t0 = std::chrono::steady_clock::now();
    ojson job = env.ok("exec.run", {{"command", "true"}, {"host_ids", ids}, {"parallelism", 16}});
    ojson st = env.wait_done(job["job_id"], 300s);
    double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    int good = 0;
    // The && is evaluated before +=, so a row adds 1 only when it is done with exit code 0; done
    // with exit code 1 adds 0.
    for (auto& r : st["rows"]) good += r["status"] == "done" && r["exit_code"] == 0;

    // With -I{}, xargs starts one ssh per line of seq; the number itself is unused, as {} appears
    // nowhere in the command. BatchMode makes ssh fail rather than wait at a prompt.
    std::string fan = "seq " + std::to_string(HOSTS) + " | xargs -P 16 -I{} ssh -q -i " + (keys.path() / "id").string() +
                      " -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -p " +
                      std::to_string(d.port()) + " " + d.user() + "@127.0.0.1 true";
    auto t1 = std::chrono::steady_clock::now();
    int rc = std::system(fan.c_str());
    double ref = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();

    std::printf("exec.run, %d hosts, parallelism 16: %.2f s (%d/%d done, exit 0)\n", HOSTS, ours, good, HOSTS);
    std::printf("reference: ssh run 16 at a time (xargs -P 16), %d runs: %.2f s%s\n", HOSTS, ref, rc == 0 ? "" : " (a run failed)");
    // A failure on either side makes the exit status 1, after both timings are printed.
    return good == HOSTS && rc == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_exec: %s\n", e.what());
    return 1;
  }
}
