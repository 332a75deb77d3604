// The five quick operations against sshd's SFTP server: listings, odd names, links, and the curated
// errors of each operation.
#include "sftp_env.hpp"

using namespace qvtest;
using namespace qvtest::sftp;

// Adds nothing to OneTerminal but its own suite name. googletest builds a new fixture for each
// test, so each one starts with its own sshd, remote folder and open terminal, and nothing made by
// one test is seen by the next.
class SftpQuick : public OneTerminal {};

namespace {

// Keeps the order in which the listing gave its entries, so a caller can check the sorting as well
// as the names.
std::vector<std::string> names_of(const ojson& listing) {
  std::vector<std::string> out;
  for (auto& e : listing["entries"]) out.push_back(e["name"].get<std::string>());
  return out;
}

// Gives a null value when no entry has that name. Looking up a field on that null yields null
// again, so a missing entry shows up as a failed comparison; converting such a field with
// get<int>() would throw instead.
ojson entry_named(const ojson& listing, const std::string& name) {
  for (auto& e : listing["entries"])
    if (e["name"] == name) return e;
  return ojson();
}

}  // namespace

TEST_F(SftpQuick, ListingsOrderAndEntries) {

  // Without a path: the server's start folder, as its canonical path.
  ojson home = ok("sftp.list", {{"session_id", sid}});
  // The home folder is canonicalised here too, since its configured path may run through a link
  // while the answer names the resolved folder.
  EXPECT_EQ(home["path"], fs::canonical(ssh_test_user().home).string());
  // The root's entries carry one slash.
  ojson root = ok("sftp.list", {{"session_id", sid}, {"path", "/"}});
  // Joining the folder "/" and the name with a slash between them would give "//etc".
  EXPECT_EQ(entry_named(root, "etc")["path"], "/etc");
  EXPECT_EQ(entry_named(root, "etc")["is_dir"], true);

  remote.file("B", "bee");
  remote.file("a", "a");
  remote.folder("z");
  fs::permissions(remote.dir() / "a", fs::perms(0640));
  ojson l = ok("sftp.list", {{"session_id", sid}, {"path", remote.dir().string()}});
  // Folders come first, then files without regard to case. Plain byte order would put "B" (0x42)
  // before "a" (0x61), and "z" last.
  EXPECT_EQ(names_of(l), (std::vector<std::string>{"z", "a", "B"}));
  ojson b = entry_named(l, "B");
  // The keys are gathered in the order they were sent, so this pins the order of the fields as
  // well as the set of them.
  std::vector<std::string> keys;
  for (auto& [k, v] : b.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "path", "is_dir", "size", "mtime", "mode"}));
  EXPECT_EQ(b["path"], remote.path("B"));
  EXPECT_EQ(b["size"], 3);
  EXPECT_TRUE(b["mtime"].is_number_integer());
  // The mode carries the file type bits along with the permissions: 0100000 for a regular file
  // plus the 0640 set above.
  EXPECT_EQ(entry_named(l, "a")["mode"], 0100640);
  // The mask 0170000 keeps only the type bits, and 0040000 is a directory. The permission bits are
  // left out because the folder's depend on the umask.
  EXPECT_EQ(entry_named(l, "z")["mode"].get<int>() & 0170000, 0040000);
  // With a trailing slash the entries still carry one slash.
  ojson slashed = ok("sftp.list", {{"session_id", sid}, {"path", remote.dir().string() + "/"}});
  EXPECT_EQ(entry_named(slashed, "B")["path"], remote.path("B"));
}

TEST_F(SftpQuick, OddNamesMadeRenamedAndRemoved) {
  // Each name goes through two rounds, first as a folder and then as a file. The leading dashes,
  // the newline and the shell characters must reach the server literally. Since sshd serves this
  // same machine, the results are checked directly on disk.
  for (std::string name : {"with space", "ção ü", "new\nline", "-dash", "--", "a;b|c$(x)"}) {
    SCOPED_TRACE(name);
    std::string p = remote.path(name);
    // Comparing the whole object also fails on an extra field, which looking up "ok" alone would
    // let through.
    EXPECT_EQ(ok("sftp.mkdir", {{"session_id", sid}, {"path", p}}), (ojson{{"ok", true}, {"path", p}}));
    EXPECT_TRUE(fs::is_directory(p));
    std::string moved = remote.path(name + " 2");
    EXPECT_EQ(ok("sftp.rename", {{"session_id", sid}, {"src", p}, {"dst", moved}}), (ojson{{"ok", true}}));
    EXPECT_FALSE(fs::exists(p));
    ojson l = ok("sftp.list", {{"session_id", sid}, {"path", remote.dir().string()}});
    EXPECT_EQ(entry_named(l, name + " 2")["path"], moved);
    EXPECT_EQ(ok("sftp.remove", {{"session_id", sid}, {"path", moved}}), (ojson{{"ok", true}}));
    EXPECT_FALSE(fs::exists(moved));
    // The same name as a file.
    remote.file(name, "x");
    // The octal literal travels as the plain number 384, and the answer repeats the mode that was
    // asked for.
    EXPECT_EQ(ok("sftp.chmod", {{"session_id", sid}, {"path", p}, {"mode", 0600}}),
              (ojson{{"ok", true}, {"path", p}, {"mode", 0600}}));
    EXPECT_EQ(fs::status(p).permissions(), fs::perms(0600));
    ok("sftp.remove", {{"session_id", sid}, {"path", p}});
    EXPECT_FALSE(fs::exists(p));
  }
}

// Links are listed as themselves and removed as links: the folder a link names, and the file, stay.
TEST_F(SftpQuick, LinksListedAndRemovedAsLinks) {
  remote.folder("target-dir");
  remote.file("target-dir/keep", "keep");
  remote.file("target-file", "data");
  struct Link {
    std::string name, target;
  };
  // The targets cover a full folder, a file, a path that is never created and an empty folder. The
  // last one matters because removing a folder through the link would succeed there, while the
  // full folder would refuse it. Building this list also creates "empty".
  std::vector<Link> links = {{"to-dir", remote.path("target-dir")},
                             {"to-file", remote.path("target-file")},
                             {"dangling", remote.path("nothing-here")},
                             {"to-empty-dir", remote.folder("empty").string()}};
  for (auto& l : links) {
    fs::create_symlink(l.target, remote.dir() / l.name);
    // The ownership change acts on the link itself, so it works for the dangling one too and
    // leaves the targets alone.
    owned_by_test_user(remote.dir() / l.name);
  }
  // One listing is taken before the loop starts removing links, so each entry can still be looked
  // up in it.
  ojson listing = ok("sftp.list", {{"session_id", sid}, {"path", remote.dir().string()}});
  for (auto& l : links) {
    SCOPED_TRACE(l.name);
    ojson e = entry_named(listing, l.name);
    // Stops here when the entry is missing, because the get<int>() below would throw on a null
    // mode.
    ASSERT_TRUE(e.is_object());
    EXPECT_EQ(e["is_dir"], false);
    // 0120000 is the type of a symbolic link, so the entry describes the link and not what it
    // points to.
    EXPECT_EQ(e["mode"].get<int>() & 0170000, 0120000);
    EXPECT_EQ(ok("sftp.remove", {{"session_id", sid}, {"path", remote.path(l.name)}}), (ojson{{"ok", true}}));
    // Asks about the link itself. A check that follows links would report the dangling one as
    // absent even if it had not been removed.
    EXPECT_FALSE(fs::is_symlink(remote.dir() / l.name));
  }
  EXPECT_EQ(read_text(remote.dir() / "target-dir" / "keep"), "keep");
  EXPECT_EQ(read_text(remote.dir() / "target-file"), "data");
  EXPECT_TRUE(fs::is_directory(remote.dir() / "empty"));
  // A real empty folder goes; a full one is refused and stays.
  EXPECT_EQ(ok("sftp.remove", {{"session_id", sid}, {"path", remote.path("empty")}}), (ojson{{"ok", true}}));
  EXPECT_FALSE(fs::exists(remote.dir() / "empty"));
  EXPECT_EQ(error_of("sftp.remove", {{"session_id", sid}, {"path", remote.path("target-dir")}})["message"],
            "transfer_failed");
  EXPECT_TRUE(fs::exists(remote.dir() / "target-dir" / "keep"));
}

TEST_F(SftpQuick, CuratedErrors) {
  remote.file("plain", "p");
  remote.folder("locked");
  remote.file("locked/inside", "i");
  // These permissions bind the server's side, which acts as the test user. The test itself runs as
  // root and can still look inside afterwards.
  fs::permissions(remote.dir() / "locked", fs::perms(0));
  remote.folder("ro");
  // Readable and enterable but not writable, so creating an entry in it or moving one there is
  // denied.
  fs::permissions(remote.dir() / "ro", fs::perms(0555));
  auto err = [](int code, const char* message) { return ojson{{"code", code}, {"message", message}}; };
  // Bad modes are answered with the name of the offending field; the blank, missing or empty paths
  // below expect the same code without that data.
  auto field = [](const char* f) {
    return ojson{{"code", -32067}, {"message", "validation_error"}, {"data", {{"field", f}}}};
  };
  struct Row {
    std::string method;
    ojson params;
    ojson want;
  };
  // A path below a plain file counts as missing, not as a wrong type. The mode rows surround the
  // accepted range: 4096 is 010000, one above 07777, and -1 is below zero. Text, a boolean and
  // 420.0 are refused for their type, although 420.0 equals the valid 420.
  std::vector<Row> rows = {
      {"sftp.list", {{"path", remote.path("missing")}}, err(-32062, "no_such_path")},
      {"sftp.list", {{"path", remote.path("plain")}}, err(-32064, "not_a_directory")},
      {"sftp.list", {{"path", remote.path("locked")}}, err(-32063, "permission_denied")},
      {"sftp.list", {{"path", remote.path("plain/below")}}, err(-32062, "no_such_path")},
      {"sftp.mkdir", {{"path", remote.path("ro/new")}}, err(-32063, "permission_denied")},
      {"sftp.mkdir", {{"path", remote.path("missing/new")}}, err(-32062, "no_such_path")},
      {"sftp.mkdir", {{"path", "   "}}, err(-32067, "validation_error")},
      {"sftp.mkdir", ojson::object(), err(-32067, "validation_error")},
      {"sftp.rename", {{"src", remote.path("missing")}, {"dst", remote.path("x")}}, err(-32062, "no_such_path")},
      {"sftp.rename", {{"src", remote.path("plain")}, {"dst", ""}}, err(-32067, "validation_error")},
      {"sftp.rename", {{"src", remote.path("plain")}, {"dst", remote.path("ro/x")}}, err(-32063, "permission_denied")},
      {"sftp.remove", {{"path", remote.path("missing")}}, err(-32062, "no_such_path")},
      {"sftp.remove", {{"path", remote.path("locked/inside")}}, err(-32063, "permission_denied")},
      {"sftp.chmod", {{"path", remote.path("missing")}, {"mode", 420}}, err(-32062, "no_such_path")},
      {"sftp.chmod", {{"path", remote.path("plain")}, {"mode", 4096}}, field("mode")},
      {"sftp.chmod", {{"path", remote.path("plain")}, {"mode", -1}}, field("mode")},
      {"sftp.chmod", {{"path", remote.path("plain")}, {"mode", "644"}}, field("mode")},
      {"sftp.chmod", {{"path", remote.path("plain")}, {"mode", true}}, field("mode")},
      {"sftp.chmod", {{"path", remote.path("plain")}, {"mode", 420.0}}, field("mode")},
      {"sftp.chmod", {{"path", remote.path("plain")}}, field("mode")},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.method + " " + r.params.dump());
    ojson params = r.params;
    // The session id is added to a copy, so the rows hold only what differs between them.
    params["session_id"] = sid;
    EXPECT_EQ(error_of(r.method, params), r.want);
  }
  // The failed calls changed nothing.
  EXPECT_EQ(read_text(remote.dir() / "plain"), "p");
  // 0644 is what the file was created with under the usual umask, so none of the refused modes was
  // applied.
  EXPECT_EQ(fs::status(remote.dir() / "plain").permissions(), fs::perms(0644));
  EXPECT_FALSE(fs::exists(remote.dir() / "x"));
  EXPECT_TRUE(fs::is_empty(remote.dir() / "ro"));
  EXPECT_TRUE(fs::exists(remote.dir() / "locked" / "inside"));
  EXPECT_EQ(ok("sftp.chmod", {{"session_id", sid}, {"path", remote.path("plain")}, {"mode", 420}})["mode"], 420);
  // 07777 is 4095, the highest mode accepted, next to the 4096 refused above.
  EXPECT_EQ(ok("sftp.chmod", {{"session_id", sid}, {"path", remote.path("plain")}, {"mode", 07777}})["mode"], 07777);
  // Opened again so that the removal of the remote folder at the end can walk into it.
  fs::permissions(remote.dir() / "locked", fs::perms(0755));
}

TEST_F(SftpQuick, GateAndSessions) {
  ojson local_shell = ok("term.open_local", ojson::object());
  auto local_ws = attach(local_shell);
  const ojson unknown = {{"code", -32061}, {"message", "unknown_session"}};
  const ojson no_id = {{"code", -32067}, {"message", "validation_error"}, {"data", {{"field", "session_id"}}}};
  // The calls lack arguments that some methods need, such as src and dst for a rename. Getting the
  // session error anyway shows that the session is checked first. A local shell is a live session
  // without SFTP and is answered just like an invented id.
  for (const char* m : {"sftp.list", "sftp.mkdir", "sftp.rename", "sftp.remove", "sftp.chmod", "sftp.download",
                        "sftp.upload", "sftp.transfers"}) {
    SCOPED_TRACE(m);
    EXPECT_EQ(error_of(m, {{"session_id", local_shell["session_id"]}, {"path", "/tmp"}}), unknown);
    EXPECT_EQ(error_of(m, {{"session_id", "no-such-session"}, {"path", "/tmp"}}), unknown);
    EXPECT_EQ(error_of(m, {{"path", "/tmp"}}), no_id);
    EXPECT_EQ(error_of(m, {{"session_id", ""}}), no_id);
  }
  for (const char* m : {"sftp.cancel", "sftp.dismiss"}) {
    EXPECT_EQ(error_of(m, ojson::object()),
              (ojson{{"code", -32067}, {"message", "validation_error"}, {"data", {{"field", "transfer_id"}}}}));
    // Cancelling or dismissing a transfer that does not exist succeeds, so repeating either call
    // does no harm.
    EXPECT_EQ(ok(m, {{"transfer_id", "t-0000000000000000"}}), (ojson{{"ok", true}}));
  }
  EXPECT_EQ(rpc("sftp.nothing", {{"session_id", term.id()}})["error"]["code"], -32601);

  // Signed in without the vault's cipher, or signed out: refused before anything is looked at.
  sign_in();
  EXPECT_EQ(error_of("sftp.list", {{"session_id", term.id()}}), (ojson{{"code", -32060}, {"message", "not_authenticated"}}));
  sign_out();
  // With empty parameters a signed-in caller gets a validation error from list and transfers for
  // the missing session, so this answer shows that the sign-in is checked earlier.
  for (const char* m : {"sftp.list", "sftp.cancel", "sftp.transfers"})
    EXPECT_EQ(error_of(m, ojson::object()), (ojson{{"code", -32060}, {"message", "not_authenticated"}}));
  sign_in(true);
  // The terminal opened before signing out still serves the same session id after signing in
  // again.
  EXPECT_TRUE(ok("sftp.list", {{"session_id", term.id()}, {"path", "/"}}).contains("entries"));

  // A closed terminal has no SFTP any more.
  std::string id = term.id();
  term.close();
  EXPECT_EQ(error_of("sftp.list", {{"session_id", id}}), unknown);
  // The close runs alongside while this thread reads the local shell's channel to its end, and its
  // answer is collected afterwards.
  auto closing = rpc_async("term.close", {{"session_id", local_shell["session_id"]}});
  read_to_close(*local_ws);
  closing.get();
}

// Quick operations of one session run one after another; of two sessions, side by side. A teardown
// waits for a listing in flight, and a request queued behind it finds the session gone.
TEST_F(SftpQuick, OneOperationAtATimePerSession) {
  // Enough entries to make a listing last long enough for other calls to overlap it. The files
  // stay owned by root, since listing needs access only to the folder.
  for (int i = 0; i < 10000; ++i) write_file(remote.dir() / ("f" + std::to_string(i)), "");
  Terminal a(sshd), b(sshd);
  auto list = [&](const std::string& sid) { return rpc_async("sftp.list", {{"session_id", sid}, {"path", remote.dir().string()}}); };
  // Warm both cached clients, then measure one listing.
  ok("sftp.list", {{"session_id", a.id()}, {"path", "/"}});
  ok("sftp.list", {{"session_id", b.id()}, {"path", "/"}});
  auto t0 = std::chrono::steady_clock::now();
  list(a.id()).get();
  auto one = std::chrono::steady_clock::now() - t0;

  // Several listings at once on each session all answer in full.
  std::vector<std::future<ojson>> calls;
  // The calls alternate between the sessions, so each has several requests waiting while the other
  // is busy.
  for (int i = 0; i < 3; ++i) {
    calls.push_back(list(a.id()));
    calls.push_back(list(b.id()));
  }
  for (auto& c : calls) {
    ojson r = c.get();
    ASSERT_TRUE(r.contains("result")) << r.dump();
    EXPECT_EQ(r["result"]["entries"].size(), 10000u);
  }

  // Teardown while a listing runs: the listing answers in full; a listing that waits for it and a
  // teardown that comes after both: the waiting one finds the session closed.
  auto running = list(a.id());
  // The pauses scale with the measured time. If one listing takes 500 ms, the second request goes
  // out at about 100 ms and the teardown at about 200 ms, both while the first should still be
  // running.
  std::this_thread::sleep_for(one / 5);
  auto queued = list(a.id());
  std::this_thread::sleep_for(one / 5);
  // Closing blocks until the terminal has ended, so it gets its own thread while this one collects
  // the two listings.
  auto closing = std::async(std::launch::async, [&] { a.close(); });
  ojson r = running.get();
  ASSERT_TRUE(r.contains("result")) << r.dump();
  EXPECT_EQ(r["result"]["entries"].size(), 10000u);
  EXPECT_EQ(queued.get()["error"]["message"], "unknown_session");
  closing.get();
  // The teardown of one session leaves the other, on the same sshd, fully working.
  EXPECT_EQ(ok("sftp.list", {{"session_id", b.id()}, {"path", remote.dir().string()}})["entries"].size(), 10000u);
}
