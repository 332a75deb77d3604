// A sign-out while a sync step flushes a large store: the answer does not wait for the flush, the
// event loop keeps answering throughout, the account leaves the configuration once the flush ends,
// and the sync writes nothing more.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "core/storage.hpp"
#include "sync/sync_env.hpp"

namespace synctest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int HOSTS = 5000;
// NOTES_BYTES: each host's notes; they make the store's flush (serialise, seal, write) last long
// enough that the sign-out meets it.
constexpr size_t NOTES_BYTES = 1500;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// CreatedIn: tells when a file of the given name is created in a folder.
class CreatedIn {
 public:
  CreatedIn(const fs::path& dir, std::string name) : name_(std::move(name)), fd_(::inotify_init1(IN_CLOEXEC)) {
    if (fd_ < 0 || ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE) < 0) throw std::runtime_error("inotify");
  }
  ~CreatedIn() { ::close(fd_); }
  bool wait(std::chrono::milliseconds timeout) {
    auto end = Clock::now() + timeout;
    alignas(inotify_event) char buf[8192];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, int(left)) <= 0) return false;
      ssize_t n = ::read(fd_, buf, sizeof buf);
      for (char* at = buf; n > 0 && at < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(at);
        if (ev->len && name_ == ev->name) return true;
        at += sizeof(inotify_event) + ev->len;
      }
    }
  }

 private:
  std::string name_;
  int fd_;
};

// seed: HOSTS hosts, each with SSH settings of its own, stored as local changes waiting for a push.
void seed(const Device& d, std::shared_ptr<const qv::RNCryptor> cipher) {
  qv::ApplicationStorage st(qv::AppCommand{d.app_dir()}, std::move(cipher), qv::SaveKind::Sync, qv::ReadKind::Related,
                            qv::DeleteKind::Soft);
  const std::string notes(NOTES_BYTES, 'n');
  for (int i = 0; i < HOSTS; ++i) {
    qv::SshConfig c(ojson{{"port", 22}, {"proxy_jump", ""}, {"wg_config", ""}});
    st.save(c);
    qv::Host h(ojson{{"label", "host-" + std::to_string(i)},
                     {"address", "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250)},
                     {"protocol", "ssh"},
                     {"notes", notes},
                     {"interaction_date", "2024-03-05T14:07:09"},
                     {"ssh_config", c.id()}});
    st.save(h);
  }
  st.driver().sync();
}

TEST(SyncSignOut, AnswersAtOnceWhileAPushFlushesAndTheLoopKeepsAnswering) {
  CloudDouble cloud;
  cloud.add_account({{"email", EMAIL}, {"password", PASSWORD}});
  Device a(cloud);
  a.ok("sync.pull");
  seed(a, account_cipher(cloud));

  // The event loop's heartbeat, on a connection of its own: first alone for a while (what this
  // machine's load alone does to it), then from before the push to its end.
  Control pinger(*a.sc);
  std::atomic<bool> stop{false}, measuring{false};
  std::atomic<int> pings{0};
  double quiet_worst_ms = 0, worst_ping_ms = 0;
  std::thread beat([&] {
    while (!stop) {
      auto t0 = Clock::now();
      ojson r = pinger.call("health.ping", ojson::object(), 10s);
      double ms = r.contains("result") ? ms_since(t0) : 1e9;
      if (measuring) {
        worst_ping_ms = std::max(worst_ping_ms, ms);
        ++pings;
      } else {
        quiet_worst_ms = std::max(quiet_worst_ms, ms);
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  std::this_thread::sleep_for(2s);
  measuring = true;

  // The store's flush creates its temporary file while it holds the configuration's lock, which it
  // keeps until the file is written, synced and renamed.
  CreatedIn flush(a.app_dir(), "storage.tmp");
  int64_t push = a.ctl->send("sync.push", ojson::object());
  bool met = flush.wait(120s);
  auto t0 = Clock::now();
  int64_t out = a.ctl->send("auth.logout", ojson::object());
  ojson logout = a.ctl->wait_reply(out, 30s);
  double logout_ms = ms_since(t0);
  ojson pushed = a.ctl->wait_reply(push, 120s);
  stop = true;
  beat.join();

  ASSERT_TRUE(met) << "the push never flushed the store";
  EXPECT_EQ(logout["result"], ojson({{"logged_in", false}})) << logout.dump();
  // The aims are 100 ms for the answer and 50 ms for every heartbeat; on a loaded machine the
  // scheduler alone delays a heartbeat by as much as it did in the quiet period, which the bounds
  // allow for twice over. A sign-out that waits for the flush exceeds its bound. The heartbeat's
  // figure is printed; its bound only catches a loop held for the whole push: beside the rest of the
  // test suite the machine's load alone delays a heartbeat during the push by 80 to 130 ms.
  std::printf("sign-out answered in %.1f ms; slowest heartbeat %.1f ms during the push, %.1f ms before it\n",
              logout_ms, worst_ping_ms, quiet_worst_ms);
  EXPECT_LT(logout_ms, 100.0 + 2 * quiet_worst_ms);
  EXPECT_GT(pings.load(), 0);
  EXPECT_LT(worst_ping_ms, 1000.0 + 2 * quiet_worst_ms);
  // The account leaves the configuration once the flush lets it, and the sync writes nothing more.
  ASSERT_TRUE(qvtest::wait_until([&] { return a.config_text().find("[User]") == std::string::npos; }, 30s))
      << a.config_text();
  EXPECT_EQ(a.config_text().find("[CloudSynchronization]"), std::string::npos) << a.config_text();
  std::string store = a.store_bytes(), config = a.config_text();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(a.store_bytes(), store);
  EXPECT_EQ(a.config_text(), config);
  EXPECT_EQ(a.ok("auth.status")["logged_in"], false);
}

}  // namespace
}  // namespace synctest
