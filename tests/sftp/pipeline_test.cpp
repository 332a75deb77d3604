// Copies with many pieces in flight against sshd's SFTP server: files of sizes around the piece
// size, the end of the file, the bytes held in memory and those kept requested arrive whole both
// ways, and a connection lost in the middle of a copy leaves the earlier remote file as it was and
// no partial local file.
#include "sftp_env.hpp"

using namespace qvtest;
using namespace qvtest::sftp;

class SftpPipeline : public OneTerminal {};

namespace {

// The largest piece a copy asks for of sshd's server (it states 255 KiB as its limit), the bytes a
// copy holds in memory, and the bytes of the pieces it keeps requested.
constexpr size_t PIECE = 255 * 1024;
constexpr size_t IN_FLIGHT = 4 * 1024 * 1024;
constexpr size_t REQUESTED = 64 * PIECE;

}  // namespace

TEST_F(SftpPipeline, SizesAroundPiecesAndWindowBothWays) {
  const std::vector<size_t> sizes = {0,         1,         PIECE - 1, PIECE,         PIECE + 1,    32 * 1024 + 1,
                                     IN_FLIGHT, IN_FLIGHT + 1, 3 * IN_FLIGHT + PIECE / 3, REQUESTED + 1};
  unsigned seed = 10;
  for (size_t n : sizes) {
    SCOPED_TRACE("size " + std::to_string(n));
    std::string data = pseudo_random(n, ++seed);
    std::string name = "f" + std::to_string(n);
    remote.file(name, data);
    fs::path down = local.path() / "down";
    fs::create_directories(down);
    std::string tid = start_transfer("sftp.download", {{"session_id", sid}, {"remote_path", remote.path(name)},
                                              {"local_dir", down.string()}});
    ojson t = wait_end(sid, tid).back();
    EXPECT_EQ(t["state"], "done") << t.dump();
    EXPECT_EQ(t["bytes"], n);
    EXPECT_EQ(read_text(down / name) == data, true) << "downloaded bytes differ";

    // The same bytes back up under another name.
    fs::path up = local.path() / ("u" + std::to_string(n));
    write_file(up, data);
    tid = start_transfer("sftp.upload", {{"session_id", sid}, {"local_path", up.string()}, {"remote_dir", remote.dir().string()}});
    t = wait_end(sid, tid).back();
    EXPECT_EQ(t["state"], "done") << t.dump();
    EXPECT_EQ(t["bytes"], n);
    EXPECT_EQ(read_text(remote.dir() / up.filename()) == data, true) << "uploaded bytes differ";
  }
}

// The connection dies while pieces are in flight: the upload's target keeps its earlier bytes and
// the download leaves no local file.
TEST(SftpLostConnection, MidCopyKeepsTheEarlierRemoteFileAndLeavesNoLocalFile) {
  struct Row {
    std::string direction;
  };
  for (const Row& row : std::vector<Row>{{"upload"}, {"download"}}) {
    SCOPED_TRACE(row.direction);
    sign_in(true);
    Sshd sshd;
    Remote remote;
    TempDir local;
    Terminal term(sshd);
    const std::string& sid = term.id();
    std::string earlier = pseudo_random(100000, 7);
    remote.file("target.bin", earlier);
    make_sparse(remote.dir() / "big", 4ull << 30);
    owned_by_test_user(remote.dir() / "big");
    make_sparse(local.path() / "target.bin", 4ull << 30);
    fs::create_directories(local.path() / "down");
    std::string tid = row.direction == "upload"
                          ? start_transfer("sftp.upload", {{"session_id", sid},
                                                  {"local_path", (local.path() / "target.bin").string()},
                                                  {"remote_dir", remote.dir().string()}})
                          : start_transfer("sftp.download", {{"session_id", sid}, {"remote_path", remote.path("big")},
                                                    {"local_dir", (local.path() / "down").string()}});
    wait_for(sid, tid, [](const ojson& t) { return t["state"] == "running" && t["bytes"].get<uint64_t>() > IN_FLIGHT; });
    sshd.kill_sessions();
    // The session may be gone by now; the transfer's end is read through the registry.
    ojson end;
    for (int i = 0; i < 1000; ++i) {
      end = on_loop([&] {
        for (auto& t : qv::term::transfers::snapshot(sid))
          if (t["transfer_id"] == tid) return t;
        return ojson();
      });
      if (terminal_state(end)) break;
      std::this_thread::sleep_for(20ms);
    }
    // An error, or a cancellation when the lost terminal's teardown came first; never done.
    EXPECT_TRUE(end["state"] == "error" || end["state"] == "canceled") << end.dump();
    if (end["state"] == "error") {
      EXPECT_EQ(end["error"], "transfer_failed") << end.dump();
    }
    EXPECT_EQ(read_text(remote.dir() / "target.bin") == earlier, true) << "the earlier remote file changed";
    EXPECT_TRUE(fs::is_empty(local.path() / "down"));
  }
}
