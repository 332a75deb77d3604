// Time from process start to the backend's ready line, beside the time to start and reap /bin/true.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// Launches the sidecar and then /bin/true in each round through one helper, so both timings carry
// the same pipe and posix_spawn cost, and prints the median of each. The children inherit environ,
// so HOME has to point at the new temporary directory before the first launch.
extern char** environ;

namespace {

constexpr int RUNS = 20;

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // With the 20 samples taken here this is index 10, the upper of the two middle values and not
  // their mean; v must not be empty.
  return v[v.size() / 2];
}

// Starts argv, waits for the first line on its standard output (or its end), returns the ms taken.
double time_to_first_line(const char* prog, bool wait_exit) {
  int p[2];
  if (pipe(p) != 0) std::exit(1);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_addclose(&fa, p[0]);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(prog), nullptr};
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawn(&pid, prog, &fa, nullptr, argv, environ) != 0) std::exit(1);
  // While the parent holds this write end, the read loop cannot see end of file, and a child that
  // prints nothing, like /bin/true, would block it forever.
  close(p[1]);
  char c;
  while (read(p[0], &c, 1) == 1 && c != '\n') {
  }
  double t = 0;
  if (wait_exit) {
    waitpid(pid, nullptr, 0);
    t = ms_since(t0);
  } else {
    // Taken before the kill, so the child's shutdown is not counted.
    t = ms_since(t0);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  close(p[0]);
  posix_spawn_file_actions_destroy(&fa);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const char* sidecar = argc > 1 ? argv[1] : "./quorvane-sidecar";
  char home[] = "/tmp/qvbench-XXXXXX";
  if (!mkdtemp(home)) return 1;
  setenv("HOME", home, 1);
  std::vector<double> ready, truth;
  for (int i = 0; i < RUNS; ++i) {
    ready.push_back(time_to_first_line(sidecar, false));
    truth.push_back(time_to_first_line("/bin/true", true));
  }
  std::printf("startup: ready line after %.2f ms (median of %d); /bin/true start-to-exit %.2f ms\n", median(ready),
              RUNS, median(truth));
  std::string rm = std::string("rm -rf ") + home;
  return std::system(rm.c_str()) == 0 ? 0 : 1;
}
