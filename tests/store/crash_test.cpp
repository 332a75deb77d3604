// Kills a store writer at random points of a stream of writes, hundreds of times, and checks after
// each kill that the store loads, holds every write that had returned, and lost nothing else.
// A thousand kills: the rare windows (between the two renames, inside the temporary file) are each
// hit many times over.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <random>
#include <set>
#include <thread>

#include "core/crypto/rncryptor.hpp"
#include "core/spawn.hpp"
#include "core/storage.hpp"
#include "harness/paths.hpp"
#include "harness/sidecar.hpp"

namespace qv {
namespace {

// read_lines: the complete lines available on fd within timeout_ms (appended to buf/out); false at EOF.
bool read_lines(int fd, std::string& buf, std::vector<long>& out, long timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, int(timeout_ms)) <= 0) return true;
  char chunk[4096];
  ssize_t n = ::read(fd, chunk, sizeof chunk);
  if (n <= 0) return false;
  buf.append(chunk, size_t(n));
  size_t nl;
  while ((nl = buf.find('\n')) != std::string::npos) {
    out.push_back(std::stol(buf.substr(0, nl)));
    buf.erase(0, nl + 1);
  }
  return true;
}

TEST(StoreCrashSafety, KilledWritersNeverLoseReturnedWrites) {
  qvtest::TempDir dir;
  auto cipher = std::make_shared<const RNCryptor>("crash-test", std::string(8, 'e'), std::string(8, 'h'));
  std::mt19937 rng(std::random_device{}());
  std::set<long> acked, in_flight;
  const int kills = 1000;
  int survived = 0;
  int between_renames = 0, during_temporary = 0;
  const std::string writer = harness::build_dir() + "/store_writer";
  for (int run = 0; run < kills; ++run) {
    long first = long(run) * 100000;
    Child child = spawn({.argv = {writer, dir.path().string(), std::to_string(first)}, .capture_stdout = true});
    std::vector<long> lines;
    std::string buf;
    size_t want = std::uniform_int_distribution<size_t>(0, 3)(rng);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (lines.size() < want && std::chrono::steady_clock::now() < deadline)
      if (!read_lines(child.stdout_fd(), buf, lines, 100)) break;
    ASSERT_GE(lines.size(), want) << "writer made no progress";
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 8000)(rng)));
    child.signal(SIGKILL);
    ASSERT_TRUE(child.wait_for(10000).has_value());
    while (read_lines(child.stdout_fd(), buf, lines, 1000)) {
    }
    for (long n : lines) acked.insert(n);
    long next = lines.empty() ? first : lines.back() + 1;
    in_flight.insert(next);  // the write in progress at the kill may or may not have landed

    // Kills that left no store file (between the two renames) or a temporary file behind.
    if (!fs::exists(dir.path() / "storage")) ++between_renames;
    if (fs::exists(dir.path() / "storage.tmp")) ++during_temporary;
    ApplicationStorage st(AppCommand{dir.path()}, cipher);
    std::set<long> stored;
    for (auto& t : st.get_all_as<Tag>()) stored.insert(std::stol(t.label().get<std::string>().substr(1)));
    for (long n : acked) ASSERT_TRUE(stored.count(n)) << "returned write " << n << " lost after kill " << run;
    for (long n : stored) ASSERT_TRUE(acked.count(n) || in_flight.count(n)) << "unknown write " << n;
    auto counter = st.filter_as<Snippet>({{"label", "counter"}});
    if (!stored.empty()) {
      ASSERT_EQ(counter.size(), 1u);
      EXPECT_EQ(std::stol(counter[0].script().get<std::string>()), *stored.rbegin());
    }
    ++survived;
  }
  EXPECT_GE(acked.size(), size_t(kills / 2));
  EXPECT_EQ(survived, kills);
  std::printf("kills survived %d of %d, returned writes %zu, kills with a temporary file %d, kills between the renames %d\n",
              survived, kills, acked.size(), during_temporary, between_renames);
}

}  // namespace
}  // namespace qv
