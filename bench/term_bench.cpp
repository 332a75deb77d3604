// Terminal output throughput and echo round trip: `cat` of a 200 MB file on a loopback sshd through
// the backend's data channel to a WebSocket reader, beside OpenSSH's own `ssh -tt host cat` of the
// same file on the same server; and one key sent until its echo returns, beside the same round
// trip through OpenSSH's client.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <vector>

#include "core/crypto/rncryptor.hpp"
#include "core/random.hpp"
#include "core/spawn.hpp"
#include "harness/sshd.hpp"
#include "term/inproc.hpp"

using namespace qvtest;
using namespace qvtest::inproc;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t FILE_BYTES = 200u * 1024 * 1024;
constexpr int ECHO_ROUNDS = 200;

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

ojson ok(const std::string& m, const ojson& p) {
  auto r = rpc(m, p);
  if (!r.contains("result")) throw std::runtime_error(m + ": " + r.dump());
  return r["result"];
}

std::vector<std::string> ssh_argv(const Sshd& d, const fs::path& key, const std::string& cmd) {
  return {"ssh", "-tt", "-q", "-i", key.string(), "-p", std::to_string(d.port()), "-o", "StrictHostKeyChecking=no",
          "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", d.user() + "@127.0.0.1", cmd};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  try {
    Backend backend;
    backend.SetUp();
    on_loop([] {
      static auto cipher = std::make_shared<const qv::RNCryptor>("bench", std::string("salt-enc", 8),
                                                                 std::string("salt-mac", 8));
      qv::SessionState s;
      s.logged_in = true;
      s.cryptor = cipher;
      qv::session::begin(s);
    });
    Sshd d;
    TempDir tmp("qvbench-");
    std::string pem = make_key(tmp.path(), "id", "ed25519");
    d.authorize_key(read_text(tmp.path() / "id.pub"));
    fs::path file = tmp.path() / "big.txt";
    {
      std::ofstream out(file, std::ios::binary);
      std::string line = qv::hex_token(39) + "\n";  // 79 bytes a line
      for (size_t n = 0; n < FILE_BYTES; n += line.size()) out << line;
    }
    ::chmod(tmp.path().c_str(), 0755);
    ::chmod(file.c_str(), 0644);

    ojson host = ok("vault.create_host", {{"label", "bench"}, {"address", "127.0.0.1"}, {"port", d.port()},
                                          {"identity", {{"username", d.user()}, {"password", d.password()}}}});
    auto opened = ok("term.open", {{"host_id", host["id"]}, {"accept_host_key", true}});
    auto ws = attach(opened);
    std::string seen;
    ws->send_text("stty -echo; echo RE\"\"ADY\n");
    if (!read_until(*ws, "READY", seen, 20s)) throw std::runtime_error("no shell");

    // Throughput through the backend.
    ws->send_text("cat " + file.string() + "; echo EN\"\"DMARK\n");
    size_t got = 0;
    std::string tail;
    auto t0 = Clock::now();
    for (;;) {
      auto f = ws->read(60s);
      if (!f) throw std::runtime_error("data channel ended");
      got += f->data.size();
      tail = (tail + f->data).substr(std::max<size_t>(tail.size() + f->data.size(), 16) - 16);
      if (tail.find("ENDMARK") != std::string::npos) break;
    }
    double ours = secs(Clock::now() - t0);

    // The same through OpenSSH's client (a pseudo-terminal on the server, output to a pipe).
    qv::SpawnOptions so;
    so.argv = ssh_argv(d, tmp.path() / "id", "cat " + file.string());
    so.capture_stdout = true;
    t0 = Clock::now();
    qv::Child c = qv::spawn(so);
    size_t ref_bytes = 0;
    std::vector<char> buf(1 << 16);
    for (ssize_t n; (n = ::read(c.stdout_fd(), buf.data(), buf.size())) > 0;) ref_bytes += size_t(n);
    c.wait_for(-1);
    double theirs = secs(Clock::now() - t0);
    double mb = FILE_BYTES / 1e6;
    std::printf("terminal output, cat of %.0f MB: backend data channel %.1f MB/s (%zu bytes), "
                "OpenSSH ssh -tt %.1f MB/s (%zu bytes)\n",
                mb, mb / ours, got, mb / theirs, ref_bytes);

    // Echo round trip through the backend: one key until its echo comes back.
    ws->send_text("stty echo; cat >/dev/null\n");
    std::this_thread::sleep_for(300ms);
    while (ws->read(300ms)) {
    }
    ws = nullptr;  // a timed-out read ends that client: attach anew
    auto opened2 = ok("term.open", {{"host_id", host["id"]}});
    ws = attach(opened2);
    seen.clear();
    ws->send_text("echo RE\"\"ADY; cat >/dev/null\n");
    read_until(*ws, "READY", seen, 20s);
    std::this_thread::sleep_for(200ms);
    std::vector<double> ours_rt;
    for (int i = 0; i < ECHO_ROUNDS; ++i) {
      auto t = Clock::now();
      ws->send_text("x");
      auto f = ws->read(10s);
      if (!f) throw std::runtime_error("no echo");
      ours_rt.push_back(secs(Clock::now() - t) * 1000);
    }
    // The same through OpenSSH's client.
    qv::SpawnOptions eo;
    eo.argv = ssh_argv(d, tmp.path() / "id", "cat >/dev/null");
    eo.capture_stdout = true;
    // The client reads its input from a named pipe that this program writes.
    fs::path fifo = tmp.path() / "in";
    ::mkfifo(fifo.c_str(), 0600);
    eo.argv.insert(eo.argv.begin(), {"sh", "-c", "exec \"$@\" < '" + fifo.string() + "'", "sh"});
    qv::Child e = qv::spawn(eo);
    int in_w = ::open(fifo.c_str(), O_WRONLY);
    if (in_w < 0) throw std::runtime_error("fifo");
    std::this_thread::sleep_for(1500ms);
    char drain[4096];
    pollfd p{e.stdout_fd(), POLLIN, 0};
    while (::poll(&p, 1, 100) > 0 && ::read(e.stdout_fd(), drain, sizeof drain) > 0) {
    }
    std::vector<double> ref_rt;
    for (int i = 0; i < ECHO_ROUNDS; ++i) {
      auto t = Clock::now();
      if (::write(in_w, "x", 1) != 1) break;
      pollfd q{e.stdout_fd(), POLLIN, 0};
      if (::poll(&q, 1, 10000) <= 0) break;
      ::read(e.stdout_fd(), drain, sizeof drain);
      ref_rt.push_back(secs(Clock::now() - t) * 1000);
    }
    ::close(in_w);
    e.stop(1000, 1000);
    std::printf("echo round trip (median of %d): backend data channel %.3f ms, OpenSSH ssh -tt %s\n", ECHO_ROUNDS,
                median(ours_rt), ref_rt.empty() ? "n/a" : (std::to_string(median(ref_rt)) + " ms").c_str());
    ws = nullptr;
    backend.TearDown();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_term: %s\n", e.what());
    return 1;
  }
}
