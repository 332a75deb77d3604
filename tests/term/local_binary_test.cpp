// Local shells through the real backend program, signed in against the cloud double: type and
// read, exit gives 4000, term.close gives 1000, and twenty shells leave no descriptor behind.
#include <dirent.h>

#include "signed_in.hpp"

using namespace qvtest;
using namespace std::chrono_literals;

namespace {

size_t fds_of(pid_t pid) {
  size_t n = 0;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  while (auto* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

}  // namespace

TEST(LocalShellBinary, OpenTypeExitCloseAndNothingLeftBehind) {
  SignedIn b;
  auto o = b.ctl->result("term.open_local", {{"cols", 90}, {"rows", 20}});
  auto ws = inproc::attach(o);
  std::string seen;
  ws->send_text("echo \"S=$(stty size) T=$TERM\"\n");
  EXPECT_TRUE(inproc::read_until(*ws, "S=20 90 T=xterm-256color", seen)) << seen;
  ws->send_text("exit\n");
  EXPECT_EQ(inproc::read_to_close(*ws), 4000);

  // Settle, count the backend's descriptors, then open and close twenty shells.
  auto o2 = b.ctl->result("term.open_local");
  auto ws2 = inproc::attach(o2);
  ws2->send_text("echo re\"\"ady\n");
  ASSERT_TRUE(inproc::read_until(*ws2, "ready", seen));
  int64_t id = b.ctl->send("term.close", {{"session_id", o2["session_id"]}});
  EXPECT_EQ(inproc::read_to_close(*ws2), 1000);
  EXPECT_EQ(b.ctl->wait_reply(id)["result"], (ojson{{"closed", true}}));
  size_t before = fds_of(b.sc->pid());
  for (int i = 0; i < 20; ++i) {
    auto s = b.ctl->result("term.open_local");
    auto w = inproc::attach(s);
    w->send_text("echo n\"\"" + std::to_string(i) + "x\n");
    EXPECT_TRUE(inproc::read_until(*w, "n" + std::to_string(i) + "x", seen));
    int64_t cid = b.ctl->send("term.close", {{"session_id", s["session_id"]}});
    EXPECT_EQ(inproc::read_to_close(*w), 1000);
    b.ctl->wait_reply(cid);
  }
  // The last connection's socket may still be closing when the first count is taken: the count
  // may end lower, never higher.
  EXPECT_TRUE(wait_until([&] { return fds_of(b.sc->pid()) <= before; }, 15s))
      << fds_of(b.sc->pid()) << " vs " << before;
}

TEST(LocalShellBinary, NeverAttachedIsTornDownAfter30s) {
  SignedIn b;
  auto o = b.ctl->result("term.open_local");
  auto t0 = std::chrono::steady_clock::now();
  std::string marker = "órfã (sem ws em 30.0s)";
  ASSERT_TRUE(wait_until([&] { return b.sc->stderr_text().find(marker) != std::string::npos; }, 40s))
      << b.sc->stderr_text();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 29s);
  EXPECT_NE(b.sc->stderr_text().find(o["session_id"].get<std::string>()), std::string::npos);
  // The session is gone: a late attach is refused, and closing it still answers.
  auto ws = inproc::attach(o);
  EXPECT_EQ(inproc::read_to_close(*ws), 1008);
  EXPECT_EQ(ws->close_reason(), "unauthorized");
  EXPECT_EQ(b.ctl->result("term.close", {{"session_id", o["session_id"]}}), (ojson{{"closed", true}}));
}
