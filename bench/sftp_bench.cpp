// SFTP transfers through the real backend beside OpenSSH's `sftp` client on the same loopback sshd,
// in the same run: download and upload of one large file (MB/s), the backend's resident memory
// (RSS and PSS from /proc/<pid>/smaps_rollup) sampled while each transfer runs, and the echo round
// trip of a terminal on the same connection while a download runs, beside the echo with no
// transfer. QV_BENCH_SFTP_MB sets the file size in MiB (1024 by default) for a quicker run.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "core/spawn.hpp"
#include "harness/signed_in.hpp"
#include "harness/sshd.hpp"
#include "term/ssh/hostkeys.hpp"

using namespace qvtest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int ECHO_ROUNDS = 300;
constexpr auto POLL = 10ms;          // how often a transfer's state is asked for while it runs
constexpr auto MEMORY_SAMPLE = 20ms;  // how often the backend's memory is read

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

uint64_t file_mib() {
  const char* v = std::getenv("QV_BENCH_SFTP_MB");
  long n = v ? std::atol(v) : 0;
  return n > 0 ? uint64_t(n) : 1024;
}

ojson ok(Control& ctl, const std::string& m, const ojson& p) {
  auto r = ctl.call(m, p);
  if (!r.contains("result")) throw std::runtime_error(m + ": " + r.dump());
  return r["result"];
}

void hand_to_test_user(const fs::path& p) {
  struct passwd* pw = ::getpwnam(ssh_test_user().name.c_str());
  if (!pw || ::lchown(p.c_str(), pw->pw_uid, pw->pw_gid) != 0) throw std::runtime_error("chown failed");
}

void make_sparse(const fs::path& p, uint64_t n) {
  std::ofstream(p).close();
  fs::resize_file(p, n);
}

// Memory: the peak and the first sample of RSS and PSS (kB) of one process while it is sampled.
class Memory {
 public:
  explicit Memory(pid_t pid) : pid_(pid) {
    sample(start_rss_, start_pss_);
    peak_rss_ = start_rss_;
    peak_pss_ = start_pss_;
    thread_ = std::thread([this] {
      while (!stop_) {
        uint64_t rss = 0, pss = 0;
        sample(rss, pss);
        peak_rss_ = std::max<uint64_t>(peak_rss_, rss);
        peak_pss_ = std::max<uint64_t>(peak_pss_, pss);
        std::this_thread::sleep_for(MEMORY_SAMPLE);
      }
    });
  }
  ~Memory() { finish(); }
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::string report() const {
    char b[200];
    std::snprintf(b, sizeof b, "RSS start %.1f MiB peak %.1f MiB, PSS start %.1f MiB peak %.1f MiB", start_rss_ / 1024.0,
                  peak_rss_ / 1024.0, start_pss_ / 1024.0, peak_pss_ / 1024.0);
    return b;
  }

 private:
  void sample(uint64_t& rss, uint64_t& pss) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/smaps_rollup");
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      std::string key;
      uint64_t kb = 0;
      ls >> key >> kb;
      if (key == "Rss:") rss = kb;
      else if (key == "Pss:") pss = kb;
    }
  }
  pid_t pid_;
  uint64_t start_rss_ = 0, start_pss_ = 0;
  std::atomic<uint64_t> peak_rss_{0}, peak_pss_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// wait_done: polls the transfer until it ends; throws unless it ended "done".
void wait_done(Control& ctl, const std::string& session, const std::string& tid) {
  for (;;) {
    ojson list = ok(ctl, "sftp.transfers", {{"session_id", session}});
    for (auto& t : list["transfers"]) {
      if (t["transfer_id"] != tid) continue;
      if (t["state"] == "done") return;
      if (t["state"] == "error" || t["state"] == "canceled") throw std::runtime_error("transfer ended " + t.dump());
    }
    std::this_thread::sleep_for(POLL);
  }
}

std::string state_of(Control& ctl, const std::string& session, const std::string& tid) {
  ojson list = ok(ctl, "sftp.transfers", {{"session_id", session}});
  for (auto& t : list["transfers"])
    if (t["transfer_id"] == tid) return t["state"].get<std::string>();
  return "";
}

// openssh_sftp: one batch command through OpenSSH's sftp client; answers the seconds it took.
double openssh_sftp(const Sshd& d, const fs::path& key, const fs::path& dir, const std::string& command) {
  fs::path batch = dir / "batch";
  std::ofstream(batch) << command << "\n";
  auto t0 = Clock::now();
  auto r = qv::run_capture({"sftp", "-q", "-b", batch.string(), "-i", key.string(), "-P", std::to_string(d.port()),
                            "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                            "BatchMode=yes", d.user() + "@127.0.0.1"},
                           600000);
  double s = secs(Clock::now() - t0);
  if (r.status != 0) throw std::runtime_error("OpenSSH sftp failed: " + r.err);
  return s;
}

void expect_size(const fs::path& p, uint64_t n) {
  if (fs::file_size(p) != n) throw std::runtime_error("wrong size after transfer: " + p.string());
}

struct Echo {
  double median_ms, p95_ms;
  size_t rounds;
};

Echo summarise(std::vector<double> v) {
  if (v.empty()) return {0, 0, 0};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 95 / 100)], v.size()};
}

// echo_once: one key to the terminal until its echo comes back, in ms.
double echo_once(WsClient& ws) {
  auto t = Clock::now();
  ws.send_text("x");
  if (!ws.read(10s)) throw std::runtime_error("no echo");
  return secs(Clock::now() - t) * 1000;
}

// attach: the data channel of an opened terminal, handshake sent, as the page attaches it.
std::unique_ptr<WsClient> attach(const ojson& opened) {
  std::string url = opened["ws_url"].get<std::string>();
  auto ws = std::make_unique<WsClient>(static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1))));
  ws->send_text(ojson{{"session_id", opened["session_id"]}, {"ws_token", opened["ws_token"]}}.dump());
  return ws;
}

// read_until: output until needle shows (a read that times out ends the client, so none may).
void read_until(WsClient& ws, const std::string& needle) {
  std::string seen;
  while (seen.find(needle) == std::string::npos) {
    auto f = ws.read(20s);
    if (!f) throw std::runtime_error("no shell");
    seen += f->data;
  }
}

}  // namespace

int main() {
  try {
    const uint64_t bytes = file_mib() * 1024 * 1024;
    const double mb = double(bytes) / 1e6;
    SignedIn si;
    Control& ctl = *si.ctl;
    Sshd d;
    TempDir tmp("qvbench-sftp-");
    make_key(tmp.path(), "id", "ed25519");
    d.authorize_key(read_text(tmp.path() / "id.pub"));
    fs::path key = tmp.path() / "id";

    // The server's side: a folder of the test user holding the file to download.
    fs::path remote = tmp.path() / "remote";
    fs::create_directory(remote);
    fs::permissions(tmp.path(), fs::perms(0755));
    fs::permissions(remote, fs::perms(0755));
    hand_to_test_user(remote);
    fs::path remote_src = remote / "src.bin";
    make_sparse(remote_src, bytes);
    hand_to_test_user(remote_src);
    // The local side.
    fs::path local = tmp.path() / "local";
    fs::create_directories(local / "ours");
    fs::create_directories(local / "theirs");
    fs::path local_src = local / "up.bin";
    make_sparse(local_src, bytes);

    ojson host = ok(ctl, "vault.create_host", {{"label", "bench"}, {"address", "127.0.0.1"}, {"port", d.port()},
                                               {"identity", {{"username", d.user()}, {"password", d.password()}}}});
    auto opened = ok(ctl, "term.open", {{"host_id", host["id"]}, {"accept_host_key", true}});
    std::string session = opened["session_id"].get<std::string>();
    auto ws = attach(opened);
    // The shell's line discipline echoes each key while cat swallows the input.
    ws->send_text("echo RE\"\"ADY; cat >/dev/null\n");
    read_until(*ws, "READY");
    std::this_thread::sleep_for(200ms);

    std::printf("SFTP over a loopback sshd, a file of %llu MiB\n", (unsigned long long)file_mib());
    // Echo with no transfer.
    std::vector<double> idle;
    for (int i = 0; i < ECHO_ROUNDS; ++i) idle.push_back(echo_once(*ws));

    // Download through the backend, memory sampled.
    double ours_down;
    std::string ours_down_mem;
    {
      Memory mem(si.sc->pid());
      auto t0 = Clock::now();
      auto tid = ok(ctl, "sftp.download", {{"session_id", session}, {"remote_path", remote_src.string()},
                                           {"local_dir", (local / "ours").string()}})["transfer_id"].get<std::string>();
      wait_done(ctl, session, tid);
      ours_down = secs(Clock::now() - t0);
      mem.finish();
      ours_down_mem = mem.report();
    }
    expect_size(local / "ours" / "src.bin", bytes);
    fs::remove(local / "ours" / "src.bin");
    double theirs_down = openssh_sftp(d, key, tmp.path(), "get " + remote_src.string() + " " + (local / "theirs").string());
    expect_size(local / "theirs" / "src.bin", bytes);
    fs::remove(local / "theirs" / "src.bin");

    // Upload through the backend, memory sampled.
    double ours_up;
    std::string ours_up_mem;
    {
      Memory mem(si.sc->pid());
      auto t0 = Clock::now();
      auto tid = ok(ctl, "sftp.upload", {{"session_id", session}, {"local_path", local_src.string()},
                                         {"remote_dir", remote.string()}})["transfer_id"].get<std::string>();
      wait_done(ctl, session, tid);
      ours_up = secs(Clock::now() - t0);
      mem.finish();
      ours_up_mem = mem.report();
    }
    expect_size(remote / "up.bin", bytes);
    fs::remove(remote / "up.bin");
    double theirs_up = openssh_sftp(d, key, tmp.path(), "put " + local_src.string() + " " + remote.string() + "/");
    expect_size(remote / "up.bin", bytes);
    fs::remove(remote / "up.bin");

    // Echo while a download runs on the same connection (rounds counted only while it runs).
    std::vector<double> busy;
    {
      auto tid = ok(ctl, "sftp.download", {{"session_id", session}, {"remote_path", remote_src.string()},
                                           {"local_dir", (local / "ours").string()}})["transfer_id"].get<std::string>();
      while (state_of(ctl, session, tid) == "queued") std::this_thread::sleep_for(1ms);
      for (;;) {
        std::vector<double> batch;
        for (int i = 0; i < 20; ++i) batch.push_back(echo_once(*ws));
        if (state_of(ctl, session, tid) != "running") break;
        busy.insert(busy.end(), batch.begin(), batch.end());
      }
      wait_done(ctl, session, tid);
      fs::remove(local / "ours" / "src.bin");
    }

    std::printf("download: backend %.1f MB/s, OpenSSH sftp %.1f MB/s (%.2fx)\n", mb / ours_down, mb / theirs_down,
                theirs_down / ours_down);
    std::printf("upload:   backend %.1f MB/s, OpenSSH sftp %.1f MB/s (%.2fx)\n", mb / ours_up, mb / theirs_up,
                theirs_up / ours_up);
    std::printf("backend memory during the download: %s\n", ours_down_mem.c_str());
    std::printf("backend memory during the upload:   %s\n", ours_up_mem.c_str());
    Echo a = summarise(idle), b = summarise(busy);
    std::printf("terminal echo, no transfer:        median %.3f ms, p95 %.3f ms (%zu rounds)\n", a.median_ms, a.p95_ms,
                a.rounds);
    std::printf("terminal echo, download running:   median %.3f ms, p95 %.3f ms (%zu rounds)\n", b.median_ms,
                b.p95_ms, b.rounds);
    ws = nullptr;
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_sftp: %s\n", e.what());
    return 1;
  }
}
