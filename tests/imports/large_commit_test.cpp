// A large import writes the store a few times, not once per host: every host arrives, and the store
// file is replaced a handful of times in all (the commit's batches and the sync that follows).
#include <sys/inotify.h>
#include <unistd.h>

#include "imports/import_env.hpp"

namespace importtest {
namespace {

// Replacements: counts the renames over one file of a folder (each atomic write ends with one).
class Replacements {
 public:
  Replacements(const fs::path& dir, std::string name)
      : name_(std::move(name)), fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (fd_ < 0 || ::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO) < 0) throw std::runtime_error("inotify");
  }
  ~Replacements() { ::close(fd_); }
  size_t count() {
    alignas(inotify_event) char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return seen_;
      for (char* at = buf; at < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(at);
        if (ev->len && name_ == ev->name) ++seen_;
        at += sizeof(inotify_event) + ev->len;
      }
    }
  }

 private:
  std::string name_;
  int fd_;
  size_t seen_ = 0;
};

TEST_F(ImportTest, ManyHostsAreWrittenInAFewStoreWrites) {
  constexpr int HOSTS = 2500;
  std::string content;
  for (int i = 0; i < HOSTS; ++i)
    content += "Host bulk-" + std::to_string(i) + "\n  HostName 10.1." + std::to_string(i / 250) + "." +
               std::to_string(i % 250) + "\n  User u" + std::to_string(i % 7) + "\n";
  Replacements writes(si.sc->app_dir(), "storage");
  ojson r = ok("import.commit", {{"content", content}, {"group", "Bulk"}});
  EXPECT_EQ(r["created"], HOSTS);
  EXPECT_EQ(r["failed"], 0);
  EXPECT_EQ(r["sync"], (ojson{{"synced", true}}));
  size_t n = writes.count();
  EXPECT_GE(n, 1u);
  EXPECT_LE(n, 10u) << "store writes for one import of " << HOSTS << " hosts";
  size_t stored = 0;
  for (auto& h : hosts()) stored += h["label"].get<std::string>().rfind("bulk-", 0) == 0;
  EXPECT_EQ(stored, size_t(HOSTS));
}

}  // namespace
}  // namespace importtest
