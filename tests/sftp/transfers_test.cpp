// Background transfers against sshd's SFTP server: files and folder trees both ways, local names
// with a counter, screening, progress, cancellation, the limit of three, and the terminal's end.
#include <sys/stat.h>

#include <atomic>

#include "sftp_env.hpp"

using namespace qvtest;
using namespace qvtest::sftp;

// Transfers are started by RPC, followed by polling, and then judged twice: by the last status
// record and by the bytes on disk. start_transfer gives back an id, wait_end gathers the records
// up to the final one, and wait_for stops earlier, when a condition holds. The remote folder is
// reachable through the file system too, so tests prepare and inspect the server's side directly.
// Exact folder listings serve as the check that no partial or temporary file stays behind.
class SftpTransfers : public OneTerminal {};

namespace {

// progress_grows: every sample's bytes at least the one before, never past the total.
void expect_progress_grows(const std::vector<ojson>& samples) {
  // Starting from 0 lets the first sample pass with any count. Equal neighbours are fine: 0,
  // 65536, 65536 passes, while 65536 followed by 0 fails.
  uint64_t last = 0;
  for (auto& s : samples) {
    // A sample may be null instead of a record. It is skipped without touching last, so the next
    // real sample is still compared with the one before the gap.
    if (!s.is_object()) continue;
    uint64_t b = s["bytes"].get<uint64_t>();
    EXPECT_GE(b, last);
    // A total of 0 sets no upper bound, so such a sample is only checked for growth.
    if (s["total"].get<uint64_t>() > 0) {
      EXPECT_LE(b, s["total"].get<uint64_t>());
    }
    last = b;
  }
}

// files_under: relative path -> sha256 of every regular file below root (links not followed).
std::map<std::string, std::string> files_under(const fs::path& root) {
  std::map<std::string, std::string> out;
  // is_regular_file follows links, so the is_symlink test is what keeps a link to a file out. Keys
  // are relative to root, which lets trees under different roots compare equal. Empty folders
  // leave no entry here and need a check of their own.
  for (auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file() && !e.is_symlink()) out[fs::relative(e.path(), root).string()] = sha256_of(e.path());
  return out;
}

// Directory order is unspecified, so the names are sorted before tests compare them with a fixed
// list. Hidden names are included, which makes a leftover temporary file show up in that
// comparison.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST_F(SftpTransfers, DownloadFileTwiceAndFolderTree) {
  // The 17 bytes past 3 MiB make the size no multiple of a power-of-two block, so the end of the
  // file has to be handled as a short piece.
  std::string data = pseudo_random(3 * 1024 * 1024 + 17, 1);
  remote.file("report.pdf", data);

  std::vector<fs::path> got;
  // All three rounds save into the same folder. The first takes the plain name, and the later ones
  // must find it taken and put a counter before the extension.
  for (int i = 0; i < 3; ++i) {
    std::string tid = start_transfer("sftp.download", {{"session_id", sid}, {"remote_path", remote.path("report.pdf")},
                                              {"local_dir", local.path().string()}});
    auto samples = wait_end(sid, tid);
    ojson t = samples.back();
    EXPECT_EQ(t["state"], "done") << t.dump();
    EXPECT_EQ(t["direction"], "download");
    EXPECT_EQ(t["kind"], "file");
    EXPECT_EQ(t["name"], "report.pdf");
    EXPECT_EQ(t["bytes"], data.size());
    EXPECT_EQ(t["total"], data.size());
    EXPECT_EQ(t["error"], "");
    // Only the receiving side's path is filled in: local_path for a downloaded file, remote_path
    // for an uploaded one. For folders the field stays empty.
    EXPECT_EQ(t["remote_path"], "");
    expect_progress_grows(samples);
    got.push_back(t["local_path"].get<std::string>());
  }
  EXPECT_EQ(got, (std::vector<fs::path>{local.path() / "report.pdf", local.path() / "report (1).pdf",
                                        local.path() / "report (2).pdf"}));
  for (auto& p : got) EXPECT_EQ(read_text(p), data);

  // A tree with a link to a file, a link to a folder outside, and a name with a backslash: those
  // three stay behind.
  remote.folder("logs/sub/deeper");
  // This folder holds no file, so files_under cannot see it; the is_directory check below proves
  // that it was created.
  remote.folder("logs/empty");
  remote.file("logs/a.txt", "alpha");
  remote.file("logs/sub/b.bin", pseudo_random(700000, 2));
  remote.file("logs/sub/deeper/c", pseudo_random(65536 * 3 + 1, 3));
  // The C++ escape stands for one backslash, which is an ordinary character in a Linux file name.
  remote.file("logs/back\\slash", "bs");
  remote.file("logs/-dash and space", "d");
  fs::create_symlink(remote.path("report.pdf"), remote.dir() / "logs" / "to-file");
  fs::create_symlink("/etc", remote.dir() / "logs" / "sub" / "to-etc");
  // The whole map is compared later, so a file too many fails just as a missing or damaged one
  // does.
  std::map<std::string, std::string> want = {{"a.txt", sha256_of(remote.dir() / "logs/a.txt")},
                                             {"sub/b.bin", sha256_of(remote.dir() / "logs/sub/b.bin")},
                                             {"sub/deeper/c", sha256_of(remote.dir() / "logs/sub/deeper/c")},
                                             {"-dash and space", sha256_of(remote.dir() / "logs/-dash and space")}};
  // 5 for alpha, 700000 for b.bin, 196609 for c and 1 for d make 896615. The skipped entries must
  // not count, or bytes could never reach total.
  uint64_t total = 5 + 700000 + 65536 * 3 + 1 + 1;
  // The second round finds logs taken and makes a new tree beside it. A folder download does not
  // merge into an existing folder, unlike a folder upload.
  for (const char* expected : {"logs", "logs (1)"}) {
    // The trailing slash must not change the outcome: the name is still reported as logs and not
    // as an empty last part.
    std::string tid = start_transfer("sftp.download", {{"session_id", sid}, {"remote_path", remote.path("logs") + "/"},
                                              {"local_dir", local.path().string()}});
    auto samples = wait_end(sid, tid);
    ojson t = samples.back();
    EXPECT_EQ(t["state"], "done") << t.dump();
    EXPECT_EQ(t["kind"], "dir");
    EXPECT_EQ(t["name"], "logs");
    EXPECT_EQ(t["total"], total);
    EXPECT_EQ(t["bytes"], total);
    EXPECT_EQ(t["local_path"], "");
    expect_progress_grows(samples);
    fs::path root = local.path() / expected;
    EXPECT_EQ(files_under(root), want);
    EXPECT_TRUE(fs::is_directory(root / "empty"));
    // symlink_status looks at the entry itself. Plain exists would follow a link and report a
    // dangling one as absent, hiding a link that was copied by mistake.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "to-file")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "sub" / "to-etc")));
    EXPECT_FALSE(fs::exists(root / "back\\slash"));
  }

  // A missing remote path and a folder the test user cannot read end in error; nothing is left.
  remote.folder("closed");
  remote.file("closed/x", "x");
  // With no permission bits on the folder, the file inside cannot be reached, although the file's
  // own mode was not changed.
  fs::permissions(remote.dir() / "closed", fs::perms(0));
  // The folder already holds the earlier downloads, so the two failures are judged by comparing
  // listings and not by emptiness.
  auto before = names_in(local.path());
  struct Row {
    std::string path, error;
  };
  for (auto& r : std::vector<Row>{{remote.path("nope.txt"), "no_such_path"}, {remote.path("closed/x"), "permission_denied"}}) {
    std::string tid = start_transfer("sftp.download", {{"session_id", sid}, {"remote_path", r.path}, {"local_dir", local.path().string()}});
    EXPECT_EQ(wait_end(sid, tid).back()["error"], r.error) << r.path;
  }
  EXPECT_EQ(names_in(local.path()), before);
  fs::permissions(remote.dir() / "closed", fs::perms(0755));
}

TEST_F(SftpTransfers, RequestChecks) {
  // A regular file stands where a folder is needed. It serves the rows below both as local_dir
  // itself and as a parent of local_dir, and neither can be made into a folder.
  write_file(local.path() / "a-file", "x");
  // The error objects are compared whole, so the presence of data matters: a bad local_path names
  // its field, while a blank remote path or folder must come without data.
  const ojson blank = {{"code", -32067}, {"message", "validation_error"}};
  const ojson local_io = {{"code", -32065}, {"message", "local_io_error"}};
  const ojson bad_local = {{"code", -32067}, {"message", "validation_error"}, {"data", {{"field", "local_path"}}}};
  struct Row {
    std::string method;
    ojson params, want;
  };
  // White space alone counts as blank, the same as a parameter that is absent. The download rows
  // with a bad local_dir use a well-formed remote path, so the local side is what gets them
  // refused.
  std::vector<Row> rows = {
      {"sftp.download", {{"remote_path", " \t"}}, blank},
      {"sftp.download", ojson::object(), blank},
      {"sftp.download", {{"remote_path", "/etc/hostname"}, {"local_dir", (local.path() / "a-file").string()}}, local_io},
      {"sftp.download", {{"remote_path", "/etc/hostname"}, {"local_dir", (local.path() / "a-file" / "below").string()}}, local_io},
      {"sftp.upload", {{"local_path", (local.path() / "missing").string()}, {"remote_dir", remote.dir().string()}}, bad_local},
      {"sftp.upload", {{"local_path", ""}, {"remote_dir", remote.dir().string()}}, bad_local},
      {"sftp.upload", {{"local_path", (local.path() / "a-file").string()}, {"remote_dir", ""}}, blank},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.method + " " + r.params.dump());
    ojson p = r.params;
    // The rows leave out the session, and a valid one is added here, so each refusal comes from
    // the row's own parameters.
    p["session_id"] = sid;
    EXPECT_EQ(error_of(r.method, p), r.want);
  }
  // Nothing was queued by a refused request.
  EXPECT_EQ(ok("sftp.transfers", {{"session_id", sid}}), (ojson{{"transfers", ojson::array()}}));

  // Without local_dir the download lands in ~/Downloads, made when missing.
  fs::path downloads = fs::path(std::getenv("HOME")) / "Downloads";
  std::error_code ec;
  // Deletes Downloads below HOME with all it holds, so the test needs HOME to be set to a scratch
  // folder. The error code overload reports a failure through ec instead of throwing.
  fs::remove_all(downloads, ec);
  remote.file("hello.txt", "hello");
  std::string tid = start_transfer("sftp.download", {{"session_id", sid}, {"remote_path", remote.path("hello.txt")}});
  EXPECT_EQ(wait_end(sid, tid).back()["local_path"], (downloads / "hello.txt").string());
  EXPECT_EQ(read_text(downloads / "hello.txt"), "hello");
}

TEST_F(SftpTransfers, UploadFileAndMergeFolder) {
  std::string data = pseudo_random(2 * 1024 * 1024 + 5, 4);
  write_file(local.path() / "up.bin", data);
  // remote_dir ends in a slash here and has none in the second upload; both must reach the same
  // up.bin.
  std::string tid = start_transfer("sftp.upload", {{"session_id", sid}, {"local_path", (local.path() / "up.bin").string()},
                                          {"remote_dir", remote.dir().string() + "/"}});
  auto samples = wait_end(sid, tid);
  ojson t = samples.back();
  EXPECT_EQ(t["state"], "done") << t.dump();
  EXPECT_EQ(t["direction"], "upload");
  EXPECT_EQ(t["kind"], "file");
  EXPECT_EQ(t["remote_path"], remote.path("up.bin"));
  EXPECT_EQ(t["bytes"], data.size());
  EXPECT_EQ(t["total"], data.size());
  expect_progress_grows(samples);
  EXPECT_EQ(read_text(remote.dir() / "up.bin"), data);
  EXPECT_EQ(names_in(remote.dir()), (std::vector<std::string>{"up.bin"}));

  // A second upload of the same name replaces the content and keeps the file's permission bits.
  fs::permissions(remote.dir() / "up.bin", fs::perms(0600));
  // The new content is 11 bytes against 2097157 before, so writing over the old bytes without
  // cutting the file would leave a visible tail.
  write_file(local.path() / "up.bin", "new content");
  tid = start_transfer("sftp.upload", {{"session_id", sid}, {"local_path", (local.path() / "up.bin").string()},
                              {"remote_dir", remote.dir().string()}});
  EXPECT_EQ(wait_end(sid, tid).back()["state"], "done");
  EXPECT_EQ(read_text(remote.dir() / "up.bin"), "new content");
  // The mode was narrowed by hand after the first upload, so it can only match if the second one
  // carries the earlier bits over.
  EXPECT_EQ(fs::status(remote.dir() / "up.bin").permissions(), fs::perms(0600));
  EXPECT_EQ(names_in(remote.dir()), (std::vector<std::string>{"up.bin"}));

  // A folder merges into the remote folder of its name: same names overwritten, others kept.
  fs::create_directories(local.path() / "proj" / "src" / "deep");
  write_file(local.path() / "proj" / "README", "readme v2");
  write_file(local.path() / "proj" / "src" / "main.c", pseudo_random(300000, 5));
  write_file(local.path() / "proj" / "src" / "deep" / "x y", "xy");
  // The two links are treated differently on upload: one to a folder is skipped, one to a file is
  // followed and arrives as a regular file. A folder download leaves both kinds behind.
  fs::create_directory_symlink("/etc", local.path() / "proj" / "etc-link");
  fs::create_symlink(local.path() / "proj" / "README", local.path() / "proj" / "readme-link");
  remote.folder("proj/src");
  // Both versions of README are 9 bytes long, so only the content tells whether the file was
  // overwritten; a comparison by size would miss it.
  remote.file("proj/README", "readme v1");
  remote.file("proj/keep.txt", "kept");
  tid = start_transfer("sftp.upload", {{"session_id", sid}, {"local_path", (local.path() / "proj").string() + "/"},
                              {"remote_dir", remote.dir().string()}});
  samples = wait_end(sid, tid);
  t = samples.back();
  EXPECT_EQ(t["state"], "done") << t.dump();
  EXPECT_EQ(t["kind"], "dir");
  EXPECT_EQ(t["name"], "proj");
  // README 9, main.c 300000, "x y" 2 and readme-link 9 again make 300020, because the linked file
  // is sent a second time under the link's name.
  uint64_t total = 9 + 300000 + 2 + 9;  // the link to a file counts and goes as a file
  EXPECT_EQ(t["total"], total);
  EXPECT_EQ(t["bytes"], total);
  EXPECT_EQ(t["remote_path"], "");
  expect_progress_grows(samples);
  EXPECT_EQ(read_text(remote.dir() / "proj" / "README"), "readme v2");
  EXPECT_EQ(read_text(remote.dir() / "proj" / "readme-link"), "readme v2");
  EXPECT_EQ(read_text(remote.dir() / "proj" / "keep.txt"), "kept");
  EXPECT_EQ(sha256_of(remote.dir() / "proj" / "src" / "main.c"), sha256_of(local.path() / "proj" / "src" / "main.c"));
  EXPECT_EQ(read_text(remote.dir() / "proj" / "src" / "deep" / "x y"), "xy");
  EXPECT_FALSE(fs::exists(remote.dir() / "proj" / "etc-link"));
  EXPECT_EQ(names_in(remote.dir() / "proj"),
            (std::vector<std::string>{"README", "keep.txt", "readme-link", "src"}));
}

// An upload refused part of the way never harms the remote file it would have replaced.
TEST_F(SftpTransfers, FailedUploadKeepsTheEarlierRemoteFile) {

  // A read-only remote file.
  remote.file("ro.txt", "original");
  // Renaming over a file needs write permission on its folder only, so a replacement by rename
  // could succeed here. The test demands that the file's own missing write bit still leads to a
  // refusal.
  fs::permissions(remote.dir() / "ro.txt", fs::perms(0444));
  write_file(local.path() / "ro.txt", "replacement");
  std::string tid = start_transfer("sftp.upload", {{"session_id", sid}, {"local_path", (local.path() / "ro.txt").string()},
                                          {"remote_dir", remote.dir().string()}});
  ojson t = wait_end(sid, tid).back();
  EXPECT_EQ(t["state"], "error");
  EXPECT_EQ(t["error"], "permission_denied");
  EXPECT_EQ(read_text(remote.dir() / "ro.txt"), "original");
  EXPECT_EQ(fs::status(remote.dir() / "ro.txt").permissions(), fs::perms(0444));

  // A local file that is gone by the time the folder upload reaches it (a dangling link here).
  fs::create_directories(local.path() / "set");
  write_file(local.path() / "set" / "a", "new a");
  // The target is never created, so the name b is listed in the folder but opening it fails.
  fs::create_symlink(local.path() / "vanished", local.path() / "set" / "b");
  remote.folder("set");
  remote.file("set/b", "old b");
  tid = start_transfer("sftp.upload", {{"session_id", sid}, {"local_path", (local.path() / "set").string()},
                              {"remote_dir", remote.dir().string()}});
  t = wait_end(sid, tid).back();
  EXPECT_EQ(t["state"], "error");
  EXPECT_EQ(t["error"], "no_such_path");
  // A failed folder upload is not rolled back: a stays as uploaded, b keeps its old content, and
  // the transfer as a whole reports the error met at b.
  EXPECT_EQ(read_text(remote.dir() / "set" / "a"), "new a");
  EXPECT_EQ(read_text(remote.dir() / "set" / "b"), "old b");
  EXPECT_EQ(names_in(remote.dir() / "set"), (std::vector<std::string>{"a", "b"}));

  // A remote folder where the file would go.
  remote.folder("dir-in-the-way/sub");
  fs::create_directories(local.path() / "x");
  write_file(local.path() / "x" / "dir-in-the-way", "file");
  tid = start_transfer("sftp.upload", {{"session_id", sid}, {"local_path", (local.path() / "x" / "dir-in-the-way").string()},
                              {"remote_dir", remote.dir().string()}});
  EXPECT_EQ(wait_end(sid, tid).back()["state"], "error");
  EXPECT_TRUE(fs::is_directory(remote.dir() / "dir-in-the-way" / "sub"));
  // The exact listing covers all three failed uploads at once: none may leave a temporary file in
  // the remote folder.
  EXPECT_EQ(names_in(remote.dir()), (std::vector<std::string>{"dir-in-the-way", "ro.txt", "set"}));
}

// Uploading over an existing file puts the new one in its place in one step: a reader on the server
// side never finds the name missing.
TEST_F(SftpTransfers, ReplacementNeverLeavesTheNameMissing) {
  fs::path target = remote.file("live.txt", "v0");
  // The flag and both counters are shared between the test's thread and the watcher, hence atomic.
  std::atomic<bool> stop{false};
  std::atomic<long> missing{0}, looks{0};
  // The watcher looks without a pause to have a chance of hitting a very short gap. It must be
  // joined before the test returns, since destroying a joinable std::thread ends the program; the
  // loop below therefore uses EXPECT, which carries on after a failure.
  std::thread watcher([&] {
    while (!stop) {
      struct ::stat st{};
      // stat fails whenever the name is absent, as it would be between removing the old file and
      // renaming the new one. Failures are counted here and judged after the join.
      if (::stat(target.c_str(), &st) != 0) ++missing;
      ++looks;
    }
  });
  for (int i = 1; i <= 20; ++i) {
    write_file(local.path() / "live.txt", "v" + std::to_string(i));
    std::string tid = start_transfer("sftp.upload", {{"session_id", sid}, {"local_path", (local.path() / "live.txt").string()},
                                            {"remote_dir", remote.dir().string()}});
    EXPECT_EQ(wait_end(sid, tid).back()["state"], "done");
  }
  // The flag has to be set before join, or the watcher would loop on and join would never return.
  stop = true;
  watcher.join();
  // Without at least one look, a missing count of 0 would prove nothing.
  EXPECT_GT(looks.load(), 0);
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(read_text(target), "v20");
  EXPECT_EQ(names_in(remote.dir()), (std::vector<std::string>{"live.txt"}));
}

TEST_F(SftpTransfers, CancelAndDismiss) {
  // A sparse file has the full size but takes hardly any disk space, and 4 GiB keeps the transfer
  // busy long enough to be cancelled. The ull suffix is needed because 4 << 30 does not fit in an
  // int.
  make_sparse(remote.dir() / "big", 4ull << 30);
  owned_by_test_user(remote.dir() / "big");
  // Waiting for bytes above 0 as well as the running state makes sure that the cancel lands in the
  // middle of the data and not before the first byte.
  auto running = [](const ojson& t) { return t["state"] == "running" && t["bytes"].get<uint64_t>() > 0; };

  // A download cancelled mid-file leaves no local file.
  std::string tid = start_transfer("sftp.download", {{"session_id", sid}, {"remote_path", remote.path("big")},
                                            {"local_dir", local.path().string()}});
  wait_for(sid, tid, running);
  // Dismissing answers ok even when it has no effect: only a transfer that has ended is taken off
  // the list.
  EXPECT_EQ(ok("sftp.dismiss", {{"transfer_id", tid}}), (ojson{{"ok", true}}));
  EXPECT_TRUE(transfer_of(sid, tid).is_object()) << "a running transfer stays listed";
  // The transfer is found by its id alone; a session_id that matches nothing does not get in the
  // way.
  EXPECT_EQ(ok("sftp.cancel", {{"transfer_id", tid}, {"session_id", "ignored"}}), (ojson{{"ok", true}}));
  ojson t = wait_end(sid, tid).back();
  EXPECT_EQ(t["state"], "canceled");
  EXPECT_EQ(t["local_path"], "");
  // A count below the full size shows that the cancel stopped the copy and did not merely relabel
  // a finished one.
  EXPECT_LT(t["bytes"].get<uint64_t>(), 4ull << 30);
  EXPECT_TRUE(fs::is_empty(local.path()));
  // Cancelling it again changes nothing; dismissing it removes it.
  EXPECT_EQ(ok("sftp.cancel", {{"transfer_id", tid}}), (ojson{{"ok", true}}));
  EXPECT_EQ(transfer_of(sid, tid)["state"], "canceled");
  EXPECT_EQ(ok("sftp.dismiss", {{"transfer_id", tid}}), (ojson{{"ok", true}}));
  EXPECT_TRUE(transfer_of(sid, tid).is_null());

  // An upload cancelled mid-file leaves the earlier remote file as it was, and no temporary file.
  remote.file("target.bin", "before");
  make_sparse(local.path() / "target.bin", 2ull << 30);
  tid = start_transfer("sftp.upload", {{"session_id", sid}, {"local_path", (local.path() / "target.bin").string()},
                              {"remote_dir", remote.dir().string()}});
  wait_for(sid, tid, running);
  ok("sftp.cancel", {{"transfer_id", tid}});
  EXPECT_EQ(wait_end(sid, tid).back()["state"], "canceled");
  EXPECT_EQ(read_text(remote.dir() / "target.bin"), "before");
  EXPECT_EQ(names_in(remote.dir()), (std::vector<std::string>{"big", "target.bin"}));
}

// Three transfers run at once; the fourth waits. Closing the terminal cancels the running ones, the
// queued one ends with unknown_session, and the session's list is gone.
TEST_F(SftpTransfers, LimitOfThreeAndTeardown) {
  make_sparse(remote.dir() / "big", 4ull << 30);
  owned_by_test_user(remote.dir() / "big");
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i)
    ids.push_back(start_transfer("sftp.download", {{"session_id", sid}, {"remote_path", remote.path("big")},
                                          {"local_dir", local.path().string()}}));
  // Once these three have received data, every slot is taken, and the state of the fourth means
  // something.
  for (int i = 0; i < 3; ++i)
    wait_for(sid, ids[i], [](const ojson& t) { return t["state"] == "running" && t["bytes"].get<uint64_t>() > 0; });
  // Gives a fourth transfer that wrongly started time to show it. Without the pause, the queued
  // check could pass just because it came too early.
  std::this_thread::sleep_for(300ms);
  ojson list = ok("sftp.transfers", {{"session_id", sid}})["transfers"];
  // This has to be an ASSERT, since the lines below index up to list[3]. The list keeps the order
  // in which the transfers were started.
  ASSERT_EQ(list.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(list[i]["transfer_id"], ids[i]);
  EXPECT_EQ(list[3]["state"], "queued");
  EXPECT_EQ(list[3]["bytes"], 0);

  // Snapshot of the ids' final states, taken through the registry after the session is gone.
  term.close();
  EXPECT_EQ(error_of("sftp.transfers", {{"session_id", sid}})["message"], "unknown_session");
  // The RPC refuses the closed session, so the states come from the registry itself. The call goes
  // through on_loop instead of reading the registry from the test's own thread.
  auto final_states = [&] {
    return on_loop([&] {
      ojson out = ojson::array();
      for (auto& t : qv::term::transfers::snapshot(sid)) out.push_back(ojson{{"state", t["state"]}, {"error", t["error"]}});
      return out;
    });
  };
  ojson states;
  // Polls for about 10 seconds at most, 500 rounds of 20 ms. After a timeout, states holds the
  // last reading, so the comparison below shows which transfer was still unfinished.
  for (int i = 0; i < 500; ++i) {
    states = final_states();
    // An empty list also counts as finished and ends the loop; the comparison with four entries
    // then fails.
    bool all = true;
    for (auto& s : states) all = all && (s["state"] != "queued" && s["state"] != "running");
    if (all) break;
    std::this_thread::sleep_for(20ms);
  }
  // Entries stand in start order. A cancelled transfer carries no error text, while the queued one
  // fails because its session no longer exists when its turn comes.
  EXPECT_EQ(states, (ojson{{{"state", "canceled"}, {"error", ""}},
                           {{"state", "canceled"}, {"error", ""}},
                           {{"state", "canceled"}, {"error", ""}},
                           {{"state", "error"}, {"error", "unknown_session"}}}));
  // Only partial files were in progress; each went.
  EXPECT_TRUE(fs::is_empty(local.path()));
}
