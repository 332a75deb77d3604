// An SFTP server that takes its time (OpenSSH's sftp-server behind a relay that holds each answer):
// the connection's other channels go on while an SFTP request waits, and a cancelled transfer ends
// while its read is still outstanding at the server.
#include <algorithm>

#include "forward/forward_util.hpp"
#include "sftp_env.hpp"

using namespace qvtest;
using namespace qvtest::sftp;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

}  // namespace

// Each answer held for a second: a listing takes several seconds (opening the client, the folder,
// its entries, the end, the close). Meanwhile the terminal echoes each key at once and a local
// forward of the same connection carries data.
TEST(SlowSftpServer, ListingPendingHoldsUpNeitherTheTerminalNorAForward) {
  sign_in(true);
  Relay relay("--hold-ms 1000");
  Sshd sshd(relay.sshd_options());
  Remote remote;
  EchoServer echo;
  for (int i = 0; i < 40; ++i) remote.file("f" + std::to_string(i), "x");

  ojson host = ok("vault.create_host", {{"label", "slow-sftp"},
                                        {"address", "127.0.0.1"},
                                        {"port", sshd.port()},
                                        {"identity", {{"username", sshd.user()}, {"password", sshd.password()}}}});
  int lport = free_port();
  ok("vault.create_pfrule", {{"host_id", host["id"]}, {"pf_type", "L"}, {"label", "echo"}, {"bound_address", "127.0.0.1"},
                             {"hostname", "127.0.0.1"}, {"local_port", lport}, {"remote_port", echo.port()}});
  ojson opened = ok("term.open", {{"host_id", host["id"]},
                                  {"accepted_hosts", {qv::term::host_spec("127.0.0.1", sshd.port())}}});
  ASSERT_EQ(opened["forwards"][0]["ok"], true) << opened.dump();
  std::string sid = opened["session_id"].get<std::string>();
  auto ws = attach(opened);
  // The line discipline echoes each key while cat swallows the input.
  ws->send_text("echo RE\"\"ADY; cat >/dev/null\n");
  std::string seen;
  ASSERT_TRUE(read_until(*ws, "READY", seen));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  auto started = Clock::now();
  auto listing = rpc_async("sftp.list", {{"session_id", sid}, {"path", remote.dir().string()}});
  std::vector<double> echoes;
  int forwarded = 0;
  while (listing.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    auto t = Clock::now();
    ws->send_text("x");
    std::string echoed;
    ASSERT_TRUE(read_until(*ws, "x", echoed)) << "no echo";
    echoes.push_back(ms_since(t));
    EXPECT_TRUE(fwtest::echo_roundtrip(lport, 64 * 1024)) << "the forward stopped passing data";
    ++forwarded;
  }
  double pending_ms = ms_since(started);
  ojson r = listing.get();
  ASSERT_TRUE(r.contains("result")) << r.dump();
  EXPECT_EQ(r["result"]["entries"].size(), 40u);
  EXPECT_GE(pending_ms, 3000) << "the listing was not slow: the test proves nothing";
  ASSERT_GE(echoes.size(), 20u);
  std::sort(echoes.begin(), echoes.end());
  // Every echo within 50 ms; one stray sample of a loaded machine may pass it, never by the
  // length of a held answer.
  EXPECT_LT(echoes[echoes.size() - 2], 50.0) << "slowest echoes " << echoes[echoes.size() - 2] << " ms";
  EXPECT_LT(echoes.back(), 500.0);
  EXPECT_GE(forwarded, 20);
  ws = nullptr;
  ok("term.close", {{"session_id", sid}});
}

// Only the files' data is held, for half a minute: three downloads run with their reads outstanding
// and take the three slots. Cancelled, each ends at once and leaves no local file, and an upload
// then gets a slot.
TEST(SlowSftpServer, CancelEndsDownloadsWhoseReadsAreOutstanding) {
  sign_in(true);
  Relay relay("--hold-type 103 --hold-ms 30000");
  Sshd sshd(relay.sshd_options());
  Remote remote;
  TempDir local;
  Terminal term(sshd);
  const std::string& sid = term.id();
  std::vector<std::string> held;
  for (int i = 0; i < 3; ++i) {
    std::string name = "held" + std::to_string(i) + ".bin";
    remote.file(name, pseudo_random(300000, 5 + i));
    held.push_back(start_transfer("sftp.download", {{"session_id", sid}, {"remote_path", remote.path(name)},
                                                    {"local_dir", local.path().string()}}));
  }
  for (auto& tid : held) wait_for(sid, tid, [](const ojson& t) { return t["state"] == "running"; });
  // The opens and their checks are answered at once; then the reads wait at the server.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  for (auto& tid : held) EXPECT_EQ(transfer_of(sid, tid)["state"], "running");
  auto asked = Clock::now();
  for (auto& tid : held) ok("sftp.cancel", {{"transfer_id", tid}});
  for (auto& tid : held) {
    ojson end = wait_for(sid, tid, terminal_state, std::chrono::seconds(10)).back();
    EXPECT_EQ(end["state"], "canceled") << end.dump();
  }
  EXPECT_LT(ms_since(asked), 2000.0);
  EXPECT_TRUE(fs::is_empty(local.path()));

  fs::path up = local.path() / "up.txt";
  write_file(up, "up");
  std::string tid = start_transfer("sftp.upload", {{"session_id", sid}, {"local_path", up.string()},
                                                   {"remote_dir", remote.dir().string()}});
  EXPECT_EQ(wait_for(sid, tid, terminal_state, std::chrono::seconds(10)).back()["state"], "done");
  term.close();
}
