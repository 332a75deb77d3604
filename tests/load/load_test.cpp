// The backend program under load: fifty local shells stream output at once while four page
// connections write hosts into the vault and a fifth pushes and pulls against the cloud double, in
// three identical rounds. Every byte of every terminal arrives, every terminal ends with its own close
// code, no write is lost on the way to the cloud, memory grows by less than a bound from one round to
// the next, and the event loop keeps answering health.ping. The figures are printed.
#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "core/pyrules.hpp"
#include "term/signed_in.hpp"

using namespace qvtest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int TERMINALS = 50;
constexpr int LINES = 30000;  // about 270 KB of output per terminal
constexpr int WRITERS = 4;
constexpr int HOSTS_PER_WRITER = 25;
constexpr int ROUNDS = 3;
// A loop that stops answering for this long is stuck, whatever the machine's load.
constexpr double PING_CEILING_MS = 5000;
// Growth of the backend's memory from one identical round to the next that still counts as flat.
constexpr long FLAT_KIB = 8 * 1024;
const char* EMAIL = "load@x.io";
const char* PASSWORD = "Load-Account-Pw-90";

long status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

// expected_output: what `seq -f L%06g 1 LINES` prints through a terminal.
const std::string& expected_output() {
  static const std::string s = [] {
    std::string out;
    char buf[16];
    for (int i = 1; i <= LINES; ++i) {
      std::snprintf(buf, sizeof buf, "L%06d\r\n", i);
      out += buf;
    }
    return out;
  }();
  return s;
}

struct Terminal {
  bool whole_output = false;
  std::optional<uint16_t> close_code;
  ojson close_reply;
};

// stream_one: one terminal that prints its lines, then either exits (even numbers: 4000) or is
// closed by the page (odd numbers: 1000).
Terminal stream_one(const Sidecar& sc, int n) {
  Terminal t;
  Control ctl(sc);
  ojson o = ctl.result("term.open_local", {{"cols", 120}, {"rows", 40}});
  auto ws = inproc::attach(o);
  std::string seen;
  bool exits = n % 2 == 0;
  ws->send_text(std::string("seq -f L%06g 1 ") + std::to_string(LINES) + (exits ? "; exit\n" : "; echo EN\"\"D\n"));
  if (exits) {
    while (auto f = ws->read(120s)) seen += f->data;
    t.close_code = ws->timed_out() ? std::nullopt : ws->close_code();
  } else {
    if (inproc::read_until(*ws, "END\r\n", seen, 120s)) {
      int64_t id = ctl.send("term.close", {{"session_id", o["session_id"]}});
      t.close_code = inproc::read_to_close(*ws, 30s);
      t.close_reply = ctl.wait_reply(id);
    }
  }
  t.whole_output = seen.find(expected_output()) != std::string::npos;
  return t;
}

// sync_log: the backend's log records of the sync, for a failure's message.
std::string sync_log(const Sidecar& sc) {
  std::string out;
  auto lines = qv::splitlines(sc.stderr_text());
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find("quorvane.sync") != std::string::npos) {
      out += lines[i] + "\n";
      // The trace follows on lines that are not records ("YYYY-MM-DD hh:mm:ss,mmm [LEVEL] ...").
      for (size_t j = i + 1; j < lines.size() && !(lines[j].size() > 24 && lines[j][23] == '['); ++j) out += lines[j] + "\n";
    }
  return out;
}

struct RoundFigures {
  long peak_kib = 0, end_kib = 0;
  double slowest_ping_ms = 0, p99_ping_ms = 0;
  std::vector<double> ping_ms;
  int pings = 0, unanswered = 0, syncs = 0;
};

RoundFigures run_round(SignedIn& b, int round) {
  RoundFigures fig;
  std::atomic<bool> busy{true};
  pid_t pid = b.sc->pid();

  // The page's heartbeat, and the backend's memory sampled beside it.
  std::thread pinger([&] {
    Control ctl(*b.sc);
    while (busy) {
      auto t0 = Clock::now();
      ojson r = ctl.call("health.ping", ojson::object(), 30s);
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      ++fig.pings;
      if (r.value("result", ojson()) != "pong") ++fig.unanswered;
      fig.slowest_ping_ms = std::max(fig.slowest_ping_ms, ms);
      fig.ping_ms.push_back(ms);
      fig.peak_kib = std::max(fig.peak_kib, status_kib(pid, "VmRSS"));
      std::this_thread::sleep_for(20ms);
    }
  });

  // Parallel vault writes.
  std::vector<std::vector<ojson>> written(WRITERS);
  std::vector<std::thread> writers;
  for (int w = 0; w < WRITERS; ++w)
    writers.emplace_back([&, w] {
      Control ctl(*b.sc);
      for (int k = 0; k < HOSTS_PER_WRITER; ++k) {
        std::string label = "load-r" + std::to_string(round) + "-w" + std::to_string(w) + "-" + std::to_string(k);
        written[w].push_back(ctl.call("vault.create_host",
                                      {{"label", label}, {"address", "10." + std::to_string(w) + ".0." + std::to_string(k + 1)}}));
      }
    });

  // Syncs against the cloud double while the rest runs (a push needs a pull first).
  std::vector<ojson> sync_replies;
  std::thread syncer([&] {
    Control ctl(*b.sc);
    while (busy) {
      sync_replies.push_back(ctl.call("sync.pull", ojson::object(), 120s));
      sync_replies.push_back(ctl.call("sync.push", ojson::object(), 120s));
    }
  });

  std::vector<Terminal> terms(TERMINALS);
  std::vector<std::thread> streams;
  for (int n = 0; n < TERMINALS; ++n) streams.emplace_back([&, n] { terms[n] = stream_one(*b.sc, n); });
  for (auto& t : streams) t.join();
  for (auto& t : writers) t.join();
  busy = false;
  pinger.join();
  syncer.join();

  for (int n = 0; n < TERMINALS; ++n) {
    EXPECT_TRUE(terms[n].whole_output) << "round " << round << ", terminal " << n << " lost output";
    EXPECT_EQ(terms[n].close_code, n % 2 == 0 ? 4000 : 1000) << "round " << round << ", terminal " << n;
    if (n % 2 == 1) EXPECT_EQ(terms[n].close_reply["result"], (ojson{{"closed", true}})) << terms[n].close_reply.dump();
  }
  for (auto& replies : written)
    for (auto& r : replies) EXPECT_TRUE(r.contains("result")) << r.dump();
  for (auto& r : sync_replies) EXPECT_TRUE(r.contains("result")) << r.dump() << "\n" << sync_log(*b.sc);
  fig.syncs = static_cast<int>(sync_replies.size());
  std::sort(fig.ping_ms.begin(), fig.ping_ms.end());
  if (!fig.ping_ms.empty()) fig.p99_ping_ms = fig.ping_ms[fig.ping_ms.size() * 99 / 100];
  EXPECT_EQ(fig.unanswered, 0);
  EXPECT_GT(fig.pings, 0);
  EXPECT_LT(fig.slowest_ping_ms, PING_CEILING_MS);

  // The shells are gone before the memory is read.
  EXPECT_TRUE(wait_until([&] { return b.ctl->result("health.ping") == "pong"; }, 5s));
  std::this_thread::sleep_for(1s);
  fig.end_kib = status_kib(pid, "VmRSS");
  return fig;
}

}  // namespace

TEST(Load, FiftyTerminalsVaultWritesAndSyncAtOnce) {
  // One malloc arena: with one per worker thread, glibc keeps each thread's freed high-water memory,
  // which grows with the store's size and would hide what the backend itself holds on to.
  SidecarOptions o;
  o.env["MALLOC_ARENA_MAX"] = "1";
  SignedIn b(EMAIL, PASSWORD, o);
  long start_kib = status_kib(b.sc->pid(), "VmRSS");
  std::vector<RoundFigures> rounds;
  for (int round = 1; round <= ROUNDS; ++round) rounds.push_back(run_round(b, round));

  // Nothing written was lost: every host is in the vault and, after a last push, at the cloud.
  b.ctl->result("sync.push");
  std::set<std::string> local;
  for (const ojson& h : b.ctl->result("vault.list", {{"set_name", "host_set"}})) local.insert(h["label"].get<std::string>());
  ojson synced = b.cloud.synced(EMAIL);
  size_t at_cloud = synced["sets"].contains("host_set") ? synced["sets"]["host_set"].size() : 0;
  for (int round = 1; round <= ROUNDS; ++round)
    for (int w = 0; w < WRITERS; ++w)
      for (int k = 0; k < HOSTS_PER_WRITER; ++k) {
        std::string label = "load-r" + std::to_string(round) + "-w" + std::to_string(w) + "-" + std::to_string(k);
        EXPECT_TRUE(local.count(label)) << label << " is missing from the vault";
      }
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
                "of %d (promise 50 ms); %d sync calls\n",
                i + 1, rounds[i].peak_kib, rounds[i].end_kib, rounds[i].slowest_ping_ms, rounds[i].p99_ping_ms,
                rounds[i].pings, rounds[i].syncs);
}

