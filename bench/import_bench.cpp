// An import of 5,000 OpenSSH hosts through the real backend (import.commit), beside the time of one
// store write of the same size through the backend (vault.create_host on the imported store: one
// writing unit, one flush), measured in the same run. Prints how many times the commit replaced the
// store file: the import should cost a handful of such writes, not one per host.
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "harness/signed_in.hpp"

using Clock = std::chrono::steady_clock;
using ojson = nlohmann::ordered_json;

namespace {

constexpr int HOSTS = 5000;
constexpr int ROUNDS = 10;  // single writes timed for the reference

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// store_replacements: renames over the folder's `storage` file read from an inotify descriptor.
size_t store_replacements(int fd) {
  size_t n = 0;
  alignas(inotify_event) char buf[65536];
  for (;;) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got <= 0) return n;
    for (char* at = buf; at < buf + got;) {
      auto* ev = reinterpret_cast<inotify_event*>(at);
      if (ev->len && std::string(ev->name) == "storage") ++n;
      at += sizeof(inotify_event) + ev->len;
    }
  }
}

ojson ok(qvtest::SignedIn& si, const std::string& method, const ojson& params) {
  ojson r = si.ctl->call(method, params, std::chrono::minutes(10));
  if (!r.contains("result")) throw std::runtime_error(method + " failed: " + r.dump());
  return r["result"];
}

}  // namespace

int main() {
  try {
    qvtest::SignedIn si("bench@example.com", "bench password");
    // The sync that follows a commit fails at once: only the commit's own store work is timed.
    si.cloud.refuse("/api/v3/terminal/bulk/", 503);
    std::string content;
    for (int i = 0; i < HOSTS; ++i)
      content += "Host host-" + std::to_string(i) + "\n  HostName 10.0." + std::to_string(i / 250) + "." +
                 std::to_string(i % 250) + "\n  User u" + std::to_string(i % 9) + "\n  Port " +
                 std::to_string(22 + i % 3) + "\n";

    int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0 || ::inotify_add_watch(fd, si.sc->app_dir().c_str(), IN_MOVED_TO) < 0)
      throw std::runtime_error("inotify");
    auto t0 = Clock::now();
    ojson r = ok(si, "import.commit", {{"content", content}});
    double import_ms = ms_since(t0);
    size_t writes = store_replacements(fd);
    ::close(fd);
    if (r["created"] != HOSTS) throw std::runtime_error("import created " + r["created"].dump());

    double write_ms = 0;
    for (int i = 0; i < ROUNDS; ++i) {
      auto t = Clock::now();
      ok(si, "vault.create_host", {{"label", "one-" + std::to_string(i)}, {"address", "192.0.2.1"}});
      write_ms += ms_since(t);
    }
    write_ms /= ROUNDS;
    std::printf("import.commit of %d OpenSSH hosts: %.1f ms, %zu store writes\n", HOSTS, import_ms, writes);
    std::printf("reference: one store write of the same size (vault.create_host) %.2f ms; the import = %.1f such "
                "writes (aim: at most 10)\n",
                write_ms, import_ms / write_ms);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_import: %s\n", e.what());
    return 1;
  }
}
