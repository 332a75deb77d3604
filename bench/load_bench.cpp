// Load benchmark: the page's heartbeat (health.ping every 20 ms on its own control connection) while
// fifty local shells stream output at once, the vault takes parallel writes and a sync runs, for the
// load test's rounds; beside the same heartbeat with nothing else running, measured in the same run
// against the same backend. Prints the slowest and 99th-percentile round trip of each, and the
// backend's peak memory. Beside them, the machine's own part: how late a thread of this program that
// only sleeps for the heartbeat's pause wakes up under the same load, which bounds from below what any
// round trip can take.
#include <cstdio>

#include "load/load_run.hpp"

using namespace qvtest;
using namespace qvtest::load;

namespace {

constexpr int ROUNDS = 3;
// How long the reference heartbeat runs with nothing else going on.
constexpr auto QUIET = std::chrono::seconds(10);

// Oversleep: from construction until stop(), sleeps PING_PAUSE again and again and records how much
// later than asked each sleep ended.
class Oversleep {
 public:
  Oversleep() : thread_([this] {
    while (busy_) {
      auto t0 = Clock::now();
      std::this_thread::sleep_for(PING_PAUSE);
      late_.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0 - PING_PAUSE).count());
    }
  }) {}
  const Pings& stop() {
    busy_ = false;
    thread_.join();
    return late_;
  }

 private:
  std::atomic<bool> busy_{true};
  Pings late_;
  std::thread thread_;
};

}  // namespace

int main() {
  SignedIn b(EMAIL, PASSWORD);
  pid_t pid = b.sc->pid();
  long start_kib = status_kib(pid, "VmRSS");
  Pings quiet = ping_alone(b, QUIET);
  Pings loaded;
  int faults = 0;
  Oversleep oversleep;
  for (int round = 1; round <= ROUNDS; ++round) {
    Round r = run_round(b, round);
    for (auto& f : r.faults) std::fprintf(stderr, "load: %s\n", f.c_str());
    faults += static_cast<int>(r.faults.size());
    loaded.ms.insert(loaded.ms.end(), r.pings.ms.begin(), r.pings.ms.end());
    loaded.unanswered += r.pings.unanswered;
    loaded.peak_kib = std::max(loaded.peak_kib, r.pings.peak_kib);
  }
  const Pings& late = oversleep.stop();
  std::printf("load: health.ping under load (%d terminals x %d lines, %d vault writers, sync; %d rounds, %zu pings): "
              "slowest %.1f ms, 99th percentile %.1f ms, median %.1f ms\n",
              TERMINALS, LINES, WRITERS, ROUNDS, loaded.ms.size(), loaded.slowest(), loaded.percentile(99),
              loaded.percentile(50));
  std::printf("load: health.ping alone (reference, %zu pings): slowest %.1f ms, 99th percentile %.1f ms, median %.1f ms\n",
              quiet.ms.size(), quiet.slowest(), quiet.percentile(99), quiet.percentile(50));
  std::printf("load: a sleeping thread's wake-up under the same load (machine reference, %zu sleeps of %lld ms): "
              "latest %.1f ms late, 99th percentile %.1f ms, median %.1f ms\n",
              late.ms.size(), static_cast<long long>(PING_PAUSE.count()), late.slowest(), late.percentile(99),
              late.percentile(50));
  std::printf("load: backend memory %ld KiB at start, peak %ld KiB under load, high-water %ld KiB\n", start_kib,
              loaded.peak_kib, status_kib(pid, "VmHWM"));
  return faults == 0 ? 0 : 1;
}
