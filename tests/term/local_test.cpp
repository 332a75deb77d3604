// Local shells through the term namespace, the registry and the data channel.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "harness/inproc.hpp"

using namespace qvtest;
using namespace qvtest::inproc;
using namespace std::chrono_literals;

namespace {


// Fields of /proc/PID/stat after the command name: state, ppid, pgrp, session.
struct ProcStat {
  char state = '?';
  int ppid = 0, pgrp = 0, sid = 0;
};

// The command name may itself hold spaces or ')', so the fields are read from after the last ')':
// "12 (a) b) S 1 12 12" leaves "S 1 12 12". A process that ended since the listing gives empty
// text, no ')' and so nullopt.
std::optional<ProcStat> proc_stat(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), {});
  auto rp = s.rfind(')');
  if (rp == std::string::npos) return std::nullopt;
  std::istringstream rest(s.substr(rp + 2));
  ProcStat st;
  rest >> st.state >> st.ppid >> st.pgrp >> st.sid;
  return st;
}

std::vector<int> all_pids() {
  std::vector<int> out;
  DIR* d = ::opendir("/proc");
  while (auto* e = ::readdir(d))
    if (std::isdigit(static_cast<unsigned char>(e->d_name[0]))) out.push_back(std::atoi(e->d_name));
  ::closedir(d);
  return out;
}

// in_group: processes of the process group pgid (a local shell leads its own group).
std::vector<int> in_group(int pgid) {
  std::vector<int> out;
  for (int pid : all_pids())
    if (auto st = proc_stat(pid); st && st->pgrp == pgid) out.push_back(pid);
  return out;
}

// Only direct children count. One that has ended but was not waited for still has its stat entry,
// so an empty list means the shells were reaped too.
std::vector<int> children_of_us() {
  std::vector<int> out;
  for (int pid : all_pids())
    if (auto st = proc_stat(pid); st && st->ppid == ::getpid()) out.push_back(pid);
  return out;
}

// The descriptor opendir itself holds is counted each time, so it cancels out when two counts are
// compared.
size_t open_fds() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (auto* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

// A failed expectation does not stop the test: on an error reply the caller gets null, which is
// why GateAndResult asserts is_object() before using it.
ojson open_local(const ojson& params = ojson::object()) {
  auto r = rpc("term.open_local", params);
  EXPECT_TRUE(r.contains("result")) << r.dump();
  return r["result"];
}

}  // namespace

TEST(LocalShell, GateAndResult) {
  // Signing out first makes the refusal independent of the state an earlier test left behind.
  sign_out();
  auto r = rpc("term.open_local");
  EXPECT_EQ(r["error"], (ojson{{"code", -32050}, {"message", "not_authenticated"}}));
  sign_in();
  auto o = open_local();
  ASSERT_TRUE(o.is_object());
  std::vector<std::string> keys;
  for (auto& [k, v] : o.items()) keys.push_back(k);
  // Comparing vectors fixes the order of the keys as well as their names, and an extra key fails
  // too.
  EXPECT_EQ(keys, (std::vector<std::string>{"session_id", "ws_url", "ws_token", "forwards"}));
  EXPECT_EQ(o["session_id"].get<std::string>().size(), 22u);
  EXPECT_EQ(o["ws_token"].get<std::string>().size(), 43u);
  EXPECT_EQ(o["ws_url"], "ws://127.0.0.1:" + std::to_string(term_port()));
  EXPECT_EQ(o["forwards"], ojson::array());
  EXPECT_EQ(rpc("term.close", {{"session_id", o["session_id"]}})["result"], (ojson{{"closed", true}}));
  // A second close and unknown ids change nothing.
  for (ojson id : {o["session_id"], ojson("nope"), ojson(""), ojson(5)})
    EXPECT_EQ(rpc("term.close", {{"session_id", id}})["result"], (ojson{{"closed", true}}));
  EXPECT_EQ(rpc("term.close")["result"], (ojson{{"closed", true}}));
}

TEST(LocalShell, TypeReadAndExitGives4000) {
  sign_in();
  auto o = open_local();
  // The prompt printed before the attach arrives after it.
  std::this_thread::sleep_for(300ms);
  auto ws = attach(o);
  std::string seen;
  // The terminal echoes the typed line, but that echo holds $((40+2)); only the shell's own output
  // can contain hi-42.
  ws->send_text("echo hi-$((40+2))\n");
  EXPECT_TRUE(read_until(*ws, "hi-42", seen)) << seen;
  // Text input outside ASCII reaches the shell as its UTF-8 bytes.
  ws->send_text("printf '%s' 'ção' | od -An -tx1\n");
  // ç is c3 a7, ã is c3 a3 and o is 6f, so the dump proves the bytes arrived unchanged.
  EXPECT_TRUE(read_until(*ws, "c3 a7 c3 a3 6f", seen)) << seen;
  // This time the input goes in a binary frame, which must reach the shell just as the text frames
  // did.
  ws->send_binary("exit\n");
  EXPECT_EQ(read_to_close(*ws), 4000);
  EXPECT_EQ(ws->close_reason(), "");
  EXPECT_TRUE(wait_until([&] { return session_count() == 0; }, 5s));
}

// The test process's own TERM and SSH_ASKPASS_REQUIRE are set to other values first, so the
// expected ones can only appear if the shell's environment overrides what it would inherit.
TEST(LocalShell, EnvironmentAndSize) {
  sign_in();
  ::setenv("TERM", "dumb", 1);
  ::setenv("SSH_ASKPASS_REQUIRE", "force", 1);
  auto o = open_local({{"cols", 100}, {"rows", 30}});
  auto ws = attach(o);
  std::string seen;
  ws->send_text("echo \"T=$TERM A=$SSH_ASKPASS_REQUIRE S=$(stty size)\"\n");
  // stty size prints rows before columns: cols 100 and rows 30 read back as "30 100".
  EXPECT_TRUE(read_until(*ws, "T=xterm-256color A=never S=30 100", seen)) << seen;
  // Sizes that are not positive numbers keep the current size.
  for (auto [c, r] : std::vector<std::pair<ojson, ojson>>{{0, "abc"}, {"x", -3}, {nullptr, 0}})
    EXPECT_EQ(rpc("term.resize", {{"session_id", o["session_id"]}, {"cols", c}, {"rows", r}})["result"],
              (ojson{{"ok", true}}));
  // A column count given as the string "120" is accepted like a number; the shell then reports 40
  // rows and 120 columns.
  EXPECT_EQ(rpc("term.resize", {{"session_id", o["session_id"]}, {"cols", "120"}, {"rows", 40}})["result"],
            (ojson{{"ok", true}}));
  ws->send_text("echo \"Z=$(stty size)\"\n");
  EXPECT_TRUE(read_until(*ws, "Z=40 120", seen)) << seen;
  // Unlike term.close, which answers closed for unknown ids, a resize of an unknown session is an
  // error.
  EXPECT_EQ(rpc("term.resize", {{"session_id", "gone"}, {"cols", 10}})["error"],
            (ojson{{"code", -32059}, {"message", "unknown_session"}}));
  // The close runs in the background so that this thread can read the channel to its end
  // meanwhile; get() then waits for the reply.
  auto closing = rpc_async("term.close", {{"session_id", o["session_id"]}});
  EXPECT_EQ(read_to_close(*ws), 1000);
  EXPECT_EQ(closing.get()["result"], (ojson{{"closed", true}}));
}

TEST(LocalShell, StartFailuresAreLocalShellFailed) {
  sign_in();
  // A terminal size field has 16 bits, so 65535 is its largest value. Each pair has one side too
  // large and the other ordinary, so columns and rows are tested separately.
  for (auto [c, r] : std::vector<std::pair<int, int>>{{70000, 24}, {80, 65536}}) {
    auto res = rpc("term.open_local", {{"cols", c}, {"rows", r}});
    EXPECT_EQ(res["error"], (ojson{{"code", -32057}, {"message", "local_shell_failed"}})) << c << "x" << r;
  }
  EXPECT_EQ(session_count(), 0u);
}

TEST(LocalShell, CloseEndsTheShellAndItsChildren) {
  sign_in();
  auto o = open_local();
  auto ws = attach(o);
  int pid = shell_pid(*ws);
  // With a bad pid, in_group would count processes that have nothing to do with this shell, so the
  // test stops here.
  ASSERT_GT(pid, 1);
  std::string seen;
  // Without job control the shell's children stay in its process group.
  ws->send_text("set +m; sleep 300 & sleep 301 & echo STA\"\"RTED\n");
  // The quotes inside STA""RTED keep the echoed command from matching. The marker is printed after
  // both sleeps were started, and the terminal turns its line end into \r\n.
  ASSERT_TRUE(read_until(*ws, "STARTED\r\n", seen)) << seen;
  // The shell and its two sleeps make three.
  EXPECT_GE(in_group(pid).size(), 3u) << "pid " << pid << " seen " << seen;
  auto closing = rpc_async("term.close", {{"session_id", o["session_id"]}});
  EXPECT_EQ(read_to_close(*ws), 1000);
  EXPECT_EQ(ws->close_reason(), "");
  EXPECT_EQ(closing.get()["result"], (ojson{{"closed", true}}));
  // Ended processes stay in the group until they are reaped, hence the polling. The lambda runs
  // only on failure and lists what is left as pid:state.
  EXPECT_TRUE(wait_until([&] { return in_group(pid).empty(); }, 15s)) << [&] {
    std::string left;
    for (int p : in_group(pid)) left += std::to_string(p) + ":" + proc_stat(p)->state + " ";
    return left;
  }();
}

TEST(LocalShell, TwentyShellsLeaveNothingBehind) {
  sign_in();
  // Shells of earlier tests must be gone before the descriptors are counted, or the baseline would
  // be too high and the final comparison would fail.
  auto settle = [] { return wait_until([] { return session_count() == 0 && children_of_us().empty(); }, 5s); };
  ASSERT_TRUE(settle());
  size_t fds = open_fds();
  for (int i = 0; i < 20; ++i) {
    auto o = open_local();
    // Even rounds attach: multiples of four end by exit, the other even ones by term.close. Odd
    // rounds close a session no page ever attached to, so all three ways out are checked for
    // leftovers.
    if (i % 2 == 0) {
      auto ws = attach(o);
      std::string seen;
      ws->send_text("echo up-" + std::to_string(i) + "\n");
      EXPECT_TRUE(read_until(*ws, "up-" + std::to_string(i), seen));
      if (i % 4 == 0) {
        ws->send_text("exit\n");
        EXPECT_EQ(read_to_close(*ws), 4000);
      } else {
        auto closing = rpc_async("term.close", {{"session_id", o["session_id"]}});
        EXPECT_EQ(read_to_close(*ws), 1000);
        closing.get();
      }
    } else {
      rpc("term.close", {{"session_id", o["session_id"]}});
    }
  }
  EXPECT_TRUE(settle()) << "children left: " << children_of_us().size();
  // The counts must be equal, so a baseline taken too early fails as well; polling gives sockets
  // time to close.
  EXPECT_TRUE(wait_until([&] { return open_fds() == fds; }, 5s)) << open_fds() << " vs " << fds;
}

TEST(LocalShell, SlowReaderHoldsTheProgramBack) {
  sign_in();
  auto o = open_local();
  auto ws = attach(o);
  // yes never stops by itself, so without back-pressure its output would pile up in memory while
  // the reader lags.
  ws->send_text("yes 0123456789abcdefghijklmnopqrstuvwxyz0123456789\n");
  auto r = read_slowly(*ws);
  EXPECT_LT(r.rss_growth_kib, 16 * 1024) << "RSS grew by " << r.rss_growth_kib << " KiB";
  EXPECT_LE(r.largest, 65536u);
  EXPECT_EQ(r.frames, 500u) << "the output stopped";
  auto closing = rpc_async("term.close", {{"session_id", o["session_id"]}});
  // Output already on its way comes before the close, so it is read and dropped until nothing more
  // arrives; only then is the close code checked.
  while (ws->read(10s)) {
  }
  EXPECT_EQ(ws->close_code(), 1000);
  closing.get();
}
