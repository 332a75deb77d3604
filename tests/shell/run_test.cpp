// `make run` as a new user meets it, without a session bus: on a display that outlives the program
// (where the toolkit would start a bus, the accessibility bus and a keyring daemon that stay) and
// without any display (a virtual one); and in a desktop session, whose own bus it uses. The program
// starts from the user's home folder with the cloud stand-in, on the desktop's bus or else a bus of
// its own; the run prints the demo account (and, without a display, that it makes a virtual one)
// and nothing else; once it ends nothing that the run started is left. The run's processes are told
// apart from everything else on the machine by a marker in their environment, which every
// descendant inherits.
#include <gtest/gtest.h>

#include "harness/paths.hpp"
#include "desktop.hpp"

using namespace qvdesk;

namespace {

const fs::path kBuild = harness::build_dir();

// RunProc: a process of the run, by its command name.
struct RunProc {
  pid_t pid;
  std::string comm;
};

// marked: processes (zombies included) whose environment holds the marker.
std::vector<RunProc> marked(const std::string& marker) {
  std::vector<RunProc> out;
  for (auto& e : fs::directory_iterator("/proc")) {
    std::string n = e.path().filename();
    if (n.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string env = slurp(e.path() / "environ");
    std::string stat = slurp(e.path() / "stat");
    bool zombie = false;
    auto r = stat.rfind(')');
    if (r != std::string::npos && r + 2 < stat.size()) zombie = stat[r + 2] == 'Z';
    if (env.find(marker) == std::string::npos && !zombie) continue;
    if (zombie) {
      // A zombie has no environment left: it counts when its parent is one of the run's.
      std::istringstream rest(stat.substr(r + 2));
      char st;
      pid_t ppid;
      rest >> st >> ppid;
      if (slurp("/proc/" + std::to_string(ppid) + "/environ").find(marker) == std::string::npos) continue;
    }
    std::string comm = slurp(e.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    out.push_back({std::stoi(n), comm});
  }
  return out;
}

bool has(const std::vector<RunProc>& ps, const std::string& prefix) {
  for (auto& p : ps)
    if (p.comm.rfind(prefix, 0) == 0) return true;
  return false;
}

std::string names(const std::vector<RunProc>& ps) {
  std::string s;
  for (auto& p : ps) s += p.comm + "(" + std::to_string(p.pid) + ") ";
  return s;
}

// cwd_of: the working folder of a process.
fs::path cwd_of(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec);
}

// run_and_close: `make run` for a user on the given display (none: the variable unset) and session
// bus (none: the variable unset); the user closes the program; what the run printed, where the
// program started and what the run left running.
void run_and_close(const std::string& display, const std::string& xauth, const std::string& bus = "") {
  qvtest::TempDir home{"qv-run-home-"};
  const std::string marker = "QV_RUN_TEST_MARK=" + home.path().filename().string();
  ASSERT_TRUE(marked(marker).empty());

  std::string cmd = "exec env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u XDG_RUNTIME_DIR "
                    "-u QUORVANE_API_BASE_URL " + marker + " HOME='" + home.path().string() +
                    (bus.empty() ? "" : "' DBUS_SESSION_BUS_ADDRESS='" + bus) + "' XDG_DATA_HOME='" +
                    (home.path() / "data").string() + "' XDG_CACHE_HOME='" + (home.path() / "cache").string() + "' " +
                    (display.empty() ? "" : "DISPLAY='" + display + "' XAUTHORITY='" + xauth + "' ") + "bash '" +
                    harness::source_dir() + "/scripts/run.sh' '" + kBuild.string() + "'";
  Proc run({"sh", "-c", cmd}, {});

  // Everything comes up: the stand-in, the bus, the program and its backend (and without a display
  // the virtual one).
  std::vector<RunProc> during;
  bool up = qvtest::wait_until(
      [&] {
        during = marked(marker);
        return (!display.empty() || has(during, "Xvfb")) && has(during, "python3") &&
               (!bus.empty() || has(during, "dbus-daemon")) && has(during, "quorvane-sid");
      },
      60s);
  ASSERT_TRUE(up) << names(during) << "\n" << run.err();
  EXPECT_EQ(run.err().find("xvfb-run") != std::string::npos, display.empty()) << run.err();
  // The program and its backend start in the user's home folder (where a local terminal starts);
  // on the desktop's bus when there is one, else on a bus of the run's own.
  for (auto& p : during) {
    if (p.comm != "quorvane" && p.comm != "quorvane-sid") continue;
    EXPECT_EQ(cwd_of(p.pid), home.path()) << p.comm;
    if (!bus.empty())
      EXPECT_NE(slurp("/proc/" + std::to_string(p.pid) + "/environ").find("DBUS_SESSION_BUS_ADDRESS=" + bus + '\0'),
                std::string::npos)
          << p.comm;
  }
  EXPECT_EQ(has(during, "dbus-daemon"), bus.empty()) << names(during);
  // The page comes up and asks the backend for the remembered credentials, which on a bus of the
  // run's own starts the keyring daemon there: it too must end with the run.
  if (bus.empty())
    EXPECT_TRUE(qvtest::wait_until([&] { return has(during = marked(marker), "gnome-keyring"); }, 60s))
        << names(during);
  during = marked(marker);

  // The user closes the program.
  for (auto& p : during)
    if (p.comm == "quorvane") ::kill(p.pid, SIGTERM);
  auto st = run.wait_exit(60s);
  ASSERT_TRUE(st) << "make run did not end\n" << run.err();

  // What the run printed: the demo account, and that there is a virtual display when there is.
  bool demo = false;
  std::istringstream printed(run.out() + run.err());
  for (std::string line; std::getline(printed, line);) {
    bool is_demo = line.rfind("Cloud API double at http://127.0.0.1:", 0) == 0 &&
                   line.find(" - demo account: demo@quorvane.test / ") != std::string::npos;
    bool is_virtual = display.empty() && line.rfind("run: no display", 0) == 0;
    demo = demo || is_demo;
    EXPECT_TRUE(is_demo || is_virtual) << "printed: " << line;
  }
  EXPECT_TRUE(demo) << run.out() << run.err();

  std::vector<RunProc> left;
  qvtest::wait_until([&] { return (left = marked(marker)).empty(); }, 10s);
  EXPECT_TRUE(left.empty()) << "left running: " << names(left) << "\nduring the run: " << names(during);
  for (auto& p : left) ::kill(p.pid, SIGKILL);
}

}  // namespace

TEST(MakeRun, WithoutDisplayOrBusRunsOnAVirtualDisplayAndLeavesNothing) { run_and_close("", ""); }

TEST(MakeRun, OnADisplayThatStaysWithoutBusLeavesNothing) {
  Display d;  // the user's display outlives the program
  auto env = d.env();
  run_and_close(env["DISPLAY"], env["XAUTHORITY"]);
}

TEST(MakeRun, InADesktopSessionUsesItsBus) {
  Display d;
  auto env = d.env();
  // The desktop session's bus, started before the run and outliving it.
  Proc bus({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, {});
  ASSERT_TRUE(bus.wait_out("\n", 10s));
  std::string address = bus.out().substr(0, bus.out().find('\n'));
  run_and_close(env["DISPLAY"], env["XAUTHORITY"], address);
}
