// The load of the backend program, shared by the load test and the load benchmark: fifty local
// shells stream output at once while four page connections write hosts into the vault and a fifth
// pushes and pulls against the cloud double, with the page's heartbeat (health.ping) and the
// backend's memory sampled throughout. A round reports what went wrong as text; its caller decides.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <set>
#include <thread>

#include "core/pyrules.hpp"
#include "term/signed_in.hpp"

namespace qvtest::load {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int TERMINALS = 50;
constexpr int LINES = 30000;  // about 270 KB of output per terminal
constexpr int WRITERS = 4;
constexpr int HOSTS_PER_WRITER = 25;
// The page's heartbeat: one health.ping, then this pause.
constexpr auto PING_PAUSE = 20ms;
const char* const EMAIL = "load@x.io";
const char* const PASSWORD = "Load-Account-Pw-90";

// expected_output: what `seq -f L%06g 1 LINES` prints through a terminal.
inline const std::string& expected_output() {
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

// host_label: the label of writer w's k-th host in a round.
inline std::string host_label(int round, int w, int k) {
  return "load-r" + std::to_string(round) + "-w" + std::to_string(w) + "-" + std::to_string(k);
}

struct Terminal {
  bool whole_output = false;
  std::optional<uint16_t> close_code;
  ojson close_reply;
};

// stream_one: one terminal that prints its lines, then either exits (even numbers: 4000) or is
// closed by the page (odd numbers: 1000).
inline Terminal stream_one(const Sidecar& sc, int n) {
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
inline std::string sync_log(const Sidecar& sc) {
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

struct Pings {
  std::vector<double> ms;  // every round trip, in the order sent
  int unanswered = 0;      // replies that were not "pong"
  long peak_kib = 0;       // the backend's resident memory, highest sample

  double slowest() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
  // percentile: the p-th percentile of the round trips (0 when there are none).
  double percentile(int p) const {
    if (ms.empty()) return 0;
    std::vector<double> s = ms;
    std::sort(s.begin(), s.end());
    return s[std::min(s.size() - 1, s.size() * p / 100)];
  }
};

// Heartbeat: the page's heartbeat on a control connection of its own, with the backend's memory
// sampled beside each ping, from construction until stop().
class Heartbeat {
 public:
  explicit Heartbeat(const Sidecar& sc) : pid_(sc.pid()), thread_([this, &sc] { run(sc); }) {}
  ~Heartbeat() { stop(); }
  const Pings& stop() {
    busy_ = false;
    if (thread_.joinable()) thread_.join();
    return pings_;
  }

 private:
  void run(const Sidecar& sc) {
    Control ctl(sc);
    while (busy_) {
      auto t0 = Clock::now();
      ojson r = ctl.call("health.ping", ojson::object(), 30s);
      pings_.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (r.value("result", ojson()) != "pong") ++pings_.unanswered;
      pings_.peak_kib = std::max(pings_.peak_kib, status_kib(pid_, "VmRSS"));
      std::this_thread::sleep_for(PING_PAUSE);
    }
  }

  pid_t pid_;
  std::atomic<bool> busy_{true};
  Pings pings_;
  std::thread thread_;
};

struct Round {
  Pings pings;
  long end_kib = 0;                 // resident memory once the round's shells are gone
  int syncs = 0;                    // sync calls answered during the round
  std::vector<std::string> faults;  // what went wrong, one line each
};

// run_round: one round of the load with the heartbeat running throughout.
inline Round run_round(SignedIn& b, int round) {
  Round fig;
  std::atomic<bool> busy{true};
  Heartbeat beat(*b.sc);

  // Parallel vault writes.
  std::vector<std::vector<ojson>> written(WRITERS);
  std::vector<std::thread> writers;
  for (int w = 0; w < WRITERS; ++w)
    writers.emplace_back([&, w] {
      Control ctl(*b.sc);
      for (int k = 0; k < HOSTS_PER_WRITER; ++k)
        written[w].push_back(ctl.call("vault.create_host", {{"label", host_label(round, w, k)},
                                                            {"address", "10." + std::to_string(w) + ".0." + std::to_string(k + 1)}}));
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
  fig.pings = beat.stop();
  syncer.join();

  auto fault = [&](const std::string& what) { fig.faults.push_back("round " + std::to_string(round) + ": " + what); };
  for (int n = 0; n < TERMINALS; ++n) {
    std::string name = "terminal " + std::to_string(n);
    if (!terms[n].whole_output) fault(name + " lost output");
    uint16_t code = n % 2 == 0 ? 4000 : 1000;
    if (terms[n].close_code != code)
      fault(name + " closed with " + (terms[n].close_code ? std::to_string(*terms[n].close_code) : "no code") +
            ", not " + std::to_string(code));
    if (n % 2 == 1 && terms[n].close_reply["result"] != ojson{{"closed", true}})
      fault(name + ": term.close answered " + terms[n].close_reply.dump());
  }
  for (auto& replies : written)
    for (auto& r : replies)
      if (!r.contains("result")) fault("vault.create_host answered " + r.dump());
  for (auto& r : sync_replies)
    if (!r.contains("result")) fault("sync answered " + r.dump() + "\n" + sync_log(*b.sc));
  fig.syncs = static_cast<int>(sync_replies.size());
  if (fig.pings.unanswered) fault(std::to_string(fig.pings.unanswered) + " health.ping not answered \"pong\"");
  if (fig.pings.ms.empty()) fault("no health.ping was sent");

  // The shells are gone before the memory is read.
  if (!wait_until([&] { return b.ctl->result("health.ping") == "pong"; }, 5s)) fault("the backend stopped answering");
  std::this_thread::sleep_for(1s);
  fig.end_kib = status_kib(b.sc->pid(), "VmRSS");
  return fig;
}

// ping_alone: the same heartbeat for the given time with nothing else running, as a reference.
inline Pings ping_alone(SignedIn& b, std::chrono::milliseconds how_long) {
  Heartbeat beat(*b.sc);
  std::this_thread::sleep_for(how_long);
  return beat.stop();
}

// missing_hosts: labels written in rounds 1..rounds that are not among the vault's hosts.
inline std::vector<std::string> missing_hosts(const std::set<std::string>& local, int rounds) {
  std::vector<std::string> out;
  for (int round = 1; round <= rounds; ++round)
    for (int w = 0; w < WRITERS; ++w)
      for (int k = 0; k < HOSTS_PER_WRITER; ++k)
        if (!local.count(host_label(round, w, k))) out.push_back(host_label(round, w, k));
  return out;
}

}  // namespace qvtest::load
