// The backend program under load: fifty local shells stream output at once while four page
// connections write hosts into the vault and a fifth pushes and pulls against the cloud double, in
// three identical rounds. Every byte of every terminal arrives, every terminal ends with its own close
// code, no write is lost on the way to the cloud, memory grows by less than a bound from one round to
// the next, and the event loop keeps answering health.ping. The figures are printed; the heartbeat's
// speed beside a reference is measured by bench_load.
#include "load/load_run.hpp"

using namespace qvtest;
using namespace qvtest::load;

namespace {

constexpr int ROUNDS = 3;
// A loop that stops answering for this long is stuck, whatever the machine's load.
constexpr double PING_CEILING_MS = 5000;
// Growth of the backend's memory from one identical round to the next that still counts as flat.
constexpr long FLAT_KIB = 8 * 1024;

std::string lines(const std::vector<std::string>& v) {
  std::string out;
  for (auto& s : v) out += s + "\n";
  return out;
}

}  // namespace

TEST(Load, FiftyTerminalsVaultWritesAndSyncAtOnce) {
  // The backend runs as it ships: its allocator settings are its own.
  SignedIn b(EMAIL, PASSWORD);
  long start_kib = status_kib(b.sc->pid(), "VmRSS");
  std::vector<Round> rounds;
  for (int round = 1; round <= ROUNDS; ++round) {
    rounds.push_back(run_round(b, round));
    const Round& r = rounds.back();
    EXPECT_TRUE(r.faults.empty()) << lines(r.faults);
    EXPECT_LT(r.pings.slowest(), PING_CEILING_MS);
  }

  // Nothing written was lost: every host is in the vault and, after a last push, at the cloud.
  b.ctl->result("sync.push");
  std::set<std::string> local;
  for (const ojson& h : b.ctl->result("vault.list", {{"set_name", "host_set"}})) local.insert(h["label"].get<std::string>());
  ojson synced = b.cloud.synced(EMAIL);
  size_t at_cloud = synced["sets"].contains("host_set") ? synced["sets"]["host_set"].size() : 0;
  EXPECT_EQ(missing_hosts(local, ROUNDS), std::vector<std::string>());
  EXPECT_EQ(local.size(), static_cast<size_t>(ROUNDS * WRITERS * HOSTS_PER_WRITER));
  EXPECT_EQ(at_cloud, static_cast<size_t>(ROUNDS * WRITERS * HOSTS_PER_WRITER));

  // Memory is flat: once the first round has warmed the allocator up, an identical round ends where
  // the one before it did.
  for (int i = 2; i < ROUNDS; ++i)
    EXPECT_LT(rounds[i].end_kib - rounds[i - 1].end_kib, FLAT_KIB)
        << rounds[i - 1].end_kib << " KiB after round " << i << ", " << rounds[i].end_kib << " after round " << i + 1;

  std::printf("load: %d terminals x %d lines, %d hosts written per round, %d rounds\n", TERMINALS, LINES,
              WRITERS * HOSTS_PER_WRITER, ROUNDS);
  std::printf("load: backend memory %ld KiB at start, high-water %ld KiB\n", start_kib, status_kib(b.sc->pid(), "VmHWM"));
  for (int i = 0; i < ROUNDS; ++i)
    std::printf("load: round %d: memory peak %ld KiB, end %ld KiB; health.ping slowest %.1f ms, 99th percentile %.1f ms "
                "of %zu (promise 50 ms); %d sync calls\n",
                i + 1, rounds[i].pings.peak_kib, rounds[i].end_kib, rounds[i].pings.slowest(),
                rounds[i].pings.percentile(99), rounds[i].pings.ms.size(), rounds[i].syncs);
}
