// Remote entries that a hostile or careless server offers to a download: what is not a regular file
// is refused before a byte of it is read (it may have no end, or never answer), and a folder download
// leaves out the entries it cannot make safely and downloads the rest.
#include <sys/stat.h>

#include "sftp_env.hpp"

using namespace qvtest;
using namespace qvtest::sftp;

namespace {

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

void make_fifo(const fs::path& p) {
  if (::mkfifo(p.c_str(), 0644) != 0) throw std::runtime_error("mkfifo failed");
  owned_by_test_user(p);
}

}  // namespace

// All four downloads start at once, the three hostile ones first: had any of them kept its slot, the
// plain file would stay queued.
TEST(SftpHostileEntries, WhatIsNotARegularFileIsRefusedAndHoldsNoSlot) {
  sign_in(true);
  Sshd sshd;
  Remote remote;
  TempDir local;
  Terminal term(sshd);
  const std::string& sid = term.id();
  fs::create_symlink("/dev/zero", remote.dir() / "zero");
  make_fifo(remote.dir() / "pipe");
  fs::create_symlink(remote.dir() / "pipe", remote.dir() / "pipe-link");
  remote.file("plain.txt", "plain");
  struct Row {
    std::string name, state, error;
  };
  const std::vector<Row> rows = {
      {"zero", "error", "transfer_failed"},       // a link to a device without end
      {"pipe", "error", "transfer_failed"},       // a FIFO: its open waits for a writer
      {"pipe-link", "error", "transfer_failed"},  // a link to that FIFO
      {"plain.txt", "done", ""},
  };
  std::vector<std::string> ids;
  for (const Row& r : rows)
    ids.push_back(start_transfer("sftp.download", {{"session_id", sid}, {"remote_path", remote.path(r.name)},
                                                   {"local_dir", local.path().string()}}));
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    ojson end = wait_for(sid, ids[i], terminal_state, std::chrono::seconds(20)).back();
    EXPECT_EQ(end["state"], rows[i].state) << end.dump();
    EXPECT_EQ(end["error"], rows[i].error) << end.dump();
  }
  for (size_t i = 0; i < rows.size(); ++i)
    if (!terminal_state(transfer_of(sid, ids[i]))) ok("sftp.cancel", {{"transfer_id", ids[i]}});
  EXPECT_EQ(names_in(local.path()), std::vector<std::string>{"plain.txt"});
  term.close();
}

// The relay rewrites names of its listings: "nul-a" arrives as "nul", NUL, "a" (cut at the NUL it
// would name the file "nul", which the server does not hold), "long-b" as a 4,000-byte name (no local
// file system takes it). Those, a FIFO and a link to a device are left out; the rest arrives.
TEST(SftpHostileEntries, FolderDownloadLeavesOutWhatItCannotMakeSafely) {
  sign_in(true);
  Relay relay("--rename");
  Sshd sshd(relay.sshd_options());
  Remote remote;
  TempDir local;
  Terminal term(sshd);
  const std::string& sid = term.id();
  remote.folder("tree/sub");
  remote.file("tree/ok.txt", "ok");
  remote.file("tree/sub/deep.txt", "deep");
  remote.file("tree/nul-a", "nul");
  remote.file("tree/long-b", "long");
  remote.file("tree/sub/long-c", "long");
  make_fifo(remote.dir() / "tree" / "pipe");
  fs::create_symlink("/dev/zero", remote.dir() / "tree" / "zero");

  std::string tid = start_transfer("sftp.download", {{"session_id", sid}, {"remote_path", remote.path("tree")},
                                                     {"local_dir", local.path().string()}});
  ojson end = wait_for(sid, tid, terminal_state, std::chrono::seconds(20)).back();
  if (!terminal_state(end)) ok("sftp.cancel", {{"transfer_id", tid}});
  EXPECT_EQ(end["state"], "done") << end.dump();
  EXPECT_EQ(end["total"], 6u) << end.dump();
  EXPECT_EQ(names_in(local.path()),
            (std::vector<std::string>{"tree", "tree/ok.txt", "tree/sub", "tree/sub/deep.txt"}));
  term.close();
}
