/*
 * Loads, changes and flushes stores on disk through PersistentDict, then compares the main file,
 * its .bak and the .corrupt copies with what must be there. Cases start from a fixture folder
 * copied into a temporary directory or from files written on the spot, and log lines are caught by
 * a sink added to the driver's logger. The StoreKept group uses the kept_loads counter to tell a
 * load that reused a document from one that read the file afresh. The AtomicFile group drives
 * atomic_write and atomic_file directly, with a throwing callback and with two competing writers.
 */
#include "core/storage_driver.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "core/crypto/rncryptor.hpp"
#include "core/files.hpp"
#include "core/json_io.hpp"
#include "core/logging.hpp"
#include "harness/paths.hpp"
#include "harness/sidecar.hpp"

namespace qv {
namespace {

// One cipher is built on the first call and shared by later ones, so text sealed in one place
// opens in another. The password and both eight-byte strings must stay as they are, or the sealed
// fixtures no longer open.
std::shared_ptr<const RNCryptor> fixture_cipher() {
  static auto c = std::make_shared<const RNCryptor>("store-fixture-pw", std::string("\x01\x02\x03\x04\x05\x06\x07\x08"),
                                                    std::string("\x0b\x0c\x0d\x0e\x0f\x10\x11\x12"));
  return c;
}

// Captures what the driver's logger writes during one test.
struct LogCapture {
  // Declared before the sink because the sink keeps a reference to this stream: members are built
  // in order and destroyed in reverse.
  std::ostringstream out;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  log::Logger logger = log::get("quorvane.core.storage.driver");
  LogCapture() { logger->sinks().push_back(sink); }
  // Removes the last sink in the list, whichever it is, so nested captures must end in the reverse
  // order of their start.
  ~LogCapture() { logger->sinks().pop_back(); }
  std::string text() {
    logger->flush();
    return out.str();
  }
};

// Gives 0 when stat fails, so a missing file cannot pass a check for 0600. The mask drops the file
// type bits: 0100600 becomes 0600.
unsigned mode_of(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

void copy_fixture(const std::string& name, const fs::path& dest) {
  fs::copy(fs::path(harness::source_dir()) / "tests/data/store" / name, dest, fs::copy_options::recursive);
  fs::remove(dest / ".keep");
  // Sets exactly 0600 on each copied entry, so a test does not depend on the modes the source tree
  // happens to have.
  for (auto& e : fs::directory_iterator(dest)) fs::permissions(e.path(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(StoreLoadChain, FixtureFolders) {
  struct Case {
    std::string folder;
    std::string want_doc;        // compact JSON of the loaded document
    std::string want_log;        // a fragment of the log, empty for no log line
    bool corrupt_preserved;
  } cases[] = {
      {"sealed_ok", R"({"tag_set":[{"remote_instance":null,"label":"sealed","id":1}]})", "", false},
      {"plain", R"({"host_set":[{"label":"plain","colour":"red","id":3}],"extra_top":{"kept":true}})", "", false},
      {"only_bak_good", R"({"tag_set":[{"label":"from-bak","id":2,"remote_instance":null}],"delete_sets":{"host_set":[9]}})",
       "recuperado do .bak", false},
      {"missing_bak_good",
       R"({"tag_set":[{"label":"from-bak","id":2,"remote_instance":null}],"delete_sets":{"host_set":[9]}})",
       "recuperado do .bak", false},
      {"both_bad", "{}", "preservado em storage.corrupt;", true},
      {"other_salts", "{}", "preservado em storage.corrupt;", true},
      {"missing", "{}", "", false},
      {"empty", "{}", "", false},
  };
  for (auto& c : cases) {
    qvtest::TempDir dir;
    copy_fixture(c.folder, dir.path() / "d");
    fs::path file = dir.path() / "d/storage";
    // Kept as an optional and not dereferenced, because a folder may hold no storage file.
    auto before = read_file(file);
    LogCapture logs;
    PersistentDict d(file, 'c', fs::perms::owner_read | fs::perms::owner_write, fixture_cipher());
    EXPECT_EQ(dump_compact(d.contents()), c.want_doc) << c.folder;
    std::string log_text = logs.text();
    // An empty fragment demands complete silence, not just the absence of one message. The
    // fragment naming storage.corrupt ends in a semicolon, so a numbered name such as
    // storage.corrupt.1 would not match it.
    if (c.want_log.empty()) EXPECT_EQ(log_text, "") << c.folder;
    else EXPECT_NE(log_text.find(c.want_log), std::string::npos) << c.folder << ": " << log_text;
    EXPECT_EQ(fs::exists(dir.path() / "d/storage.corrupt"), c.corrupt_preserved) << c.folder;
    if (c.corrupt_preserved) {
      EXPECT_EQ(read_file(dir.path() / "d/storage.corrupt"), before) << c.folder;
      // A second load finds no file and no usable backup: empty, silently.
      LogCapture again;
      // The outer capture is still attached here. The inner one ends first, so each destructor
      // pops its own sink.
      PersistentDict d2(file, 'c', fs::perms::owner_read | fs::perms::owner_write, fixture_cipher());
      EXPECT_EQ(dump_compact(d2.contents()), "{}");
      EXPECT_EQ(again.text(), "") << c.folder;
    } else if (c.folder != "missing" && c.folder != "missing_bak_good") {
      EXPECT_EQ(read_file(file), before) << c.folder << ": loading never changes the file";
    }
  }
}

TEST(StoreLoadChain, PlainStoreIsSealedByTheNextFlushAndKeptAsBackup) {
  qvtest::TempDir dir;
  copy_fixture("plain", dir.path() / "d");
  fs::path file = dir.path() / "d/storage";
  std::string plain = *read_file(file);
  PersistentDict d(file, 'c', fs::perms::owner_read | fs::perms::owner_write, fixture_cipher());
  d.contents()["tag_set"] = ojson::array();
  d.sync();
  // The flush turned the previous file into the backup byte for byte, so the backup is still the
  // plain JSON.
  EXPECT_EQ(*read_file(dir.path() / "d/storage.bak"), plain);
  std::string sealed = *read_file(file);
  // The unknown key extra_top survives, and tag_set comes last because it was added after the load
  // and keys keep their insertion order.
  EXPECT_EQ(fixture_cipher()->decrypt(sealed),
            R"({"host_set":[{"label":"plain","colour":"red","id":3}],"extra_top":{"kept":true},"tag_set":[]})");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(dir.path() / "d/storage.bak"), 0600u);
}

TEST(StoreLoadChain, UnreadableBackupRecoveryIsFlushedBackInPlace) {
  qvtest::TempDir dir;
  copy_fixture("only_bak_good", dir.path() / "d");
  fs::path file = dir.path() / "d/storage";
  PersistentDict d(file, 'c', fs::perms::owner_read | fs::perms::owner_write, fixture_cipher());
  d.contents()["tag_set"].push_back({{"label", "new"}});
  d.sync();
  // The flush made the damaged main file the backup, so from here on the recovered document lives
  // only in the main file.
  EXPECT_EQ(*read_file(dir.path() / "d/storage.bak"), "not a blob at all");
  auto doc = parse_json(fixture_cipher()->decrypt(*read_file(file)));
  ASSERT_TRUE(doc);
  // One tag came from the backup, the other was pushed above.
  EXPECT_EQ((*doc)["tag_set"].size(), 2u);
}

TEST(StoreLoadChain, EarlierPreservedFilesAreNeverOverwritten) {
  qvtest::TempDir dir;
  fs::path file = dir.path() / "storage";
  write_small_file(dir.path() / "storage.corrupt", "first unpushed generation");
  write_small_file(dir.path() / "storage.corrupt.1", "second unpushed generation");
  write_small_file(file, "third damaged file");
  LogCapture logs;
  // Both storage.corrupt and storage.corrupt.1 are taken, so the damaged file goes to the next
  // free number, 2.
  PersistentDict d(file, 'c', fs::perms::owner_read | fs::perms::owner_write, fixture_cipher());
  EXPECT_EQ(dump_compact(d.contents()), "{}");
  EXPECT_EQ(*read_file(dir.path() / "storage.corrupt"), "first unpushed generation");
  EXPECT_EQ(*read_file(dir.path() / "storage.corrupt.1"), "second unpushed generation");
  EXPECT_EQ(*read_file(dir.path() / "storage.corrupt.2"), "third damaged file");
  EXPECT_NE(logs.text().find("preservado em storage.corrupt.2;"), std::string::npos) << logs.text();
}

TEST(StoreLoadChain, WithoutCipherOnlyPlainJsonLoads) {
  qvtest::TempDir dir;
  copy_fixture("sealed_ok", dir.path() / "d");
  fs::path file = dir.path() / "d/storage";
  std::string before = *read_file(file);
  // A sealed file met without a cipher is treated as an error, not as damage: construction throws,
  // the bytes stay put and no storage.corrupt appears.
  EXPECT_THROW(PersistentDict(file, 'c'), StoreFormatError);
  EXPECT_EQ(*read_file(file), before);
  EXPECT_FALSE(fs::exists(dir.path() / "d/storage.corrupt"));
  write_small_file(file, R"({"a":1})");
  PersistentDict plain(file, 'c');
  EXPECT_EQ(dump_compact(plain.contents()), R"({"a":1})");
  // A sealed file that opens to something other than a JSON object fails the construction.
  write_small_file(file, fixture_cipher()->encrypt("not json"));
  // Decryption succeeds here and only the content is wrong, so the load throws, where a file that
  // cannot be opened is set aside and read as empty.
  EXPECT_THROW(PersistentDict(file, 'c', fs::perms::owner_read | fs::perms::owner_write, fixture_cipher()),
               StoreFormatError);
}

// A load takes the document kept from the last load or write of the file over only while the file
// holds exactly that text, and a document goes back for the next load only while it still is the
// text it was loaded or written as: whatever happened in between, the next load's document is the
// file's.
TEST(StoreKept, NextLoadHasTheFilesDocument) {
  const auto mode = fs::perms::owner_read | fs::perms::owner_write;
  // The labels sealed with this are one, six and owe, three letters each, so the size of the file
  // cannot tell them apart.
  auto seal = [](const std::string& label) {
    return fixture_cipher()->encrypt(dump_compact(ojson{{"host_set", ojson::array({{{"id", 1}, {"label", label}}})}}));
  };
  struct Case {
    const char* what;
    std::function<void(PersistentDict&, const fs::path&)> during;  // with a loaded dict
    std::function<void(const fs::path&)> after;                     // once it has ended
    // True when the load after the case must take over the kept document, false when it must read
    // the file again.
    bool kept;
    const char* label;
  };
  // Changes the document in memory only; the file keeps its old label until sync().
  auto relabel = [](PersistentDict& d, const char* label) { d.contents()["host_set"][0]["label"] = label; };
  const std::vector<Case> cases = {
      {"only read", [](PersistentDict& d, const fs::path&) { EXPECT_EQ(d.document().size(), 1u); }, nullptr, true, "one"},
      {"changed, never flushed", [&](PersistentDict& d, const fs::path&) { relabel(d, "two"); }, nullptr, false, "one"},
      {"changed and flushed", [&](PersistentDict& d, const fs::path&) { relabel(d, "two"), d.sync(); }, nullptr, true,
       "two"},
      {"changed again after its flush",
       [&](PersistentDict& d, const fs::path&) {
         relabel(d, "two");
         d.sync();
         // The file now holds two while memory holds three, so this document no longer matches the
         // file and must not be handed on.
         relabel(d, "three");
       },
       nullptr, false, "two"},
      {"flush failed",
       [&](PersistentDict& d, const fs::path& file) {
         relabel(d, "two");
         // A directory under the temporary file's name makes the flush fail before the target is
         // replaced, which leaves one in the file and two in memory.
         fs::create_directory(fs::path(file) += ".tmp");
         EXPECT_ANY_THROW(d.sync());
         fs::remove(fs::path(file) += ".tmp");
       },
       nullptr, false, "one"},
      {"signed out meanwhile", [](PersistentDict&, const fs::path&) { forget_loaded_stores(); }, nullptr, false, "one"},
      {"replaced by another writer", nullptr, [&](const fs::path& file) { atomic_write(file, seal("six"), mode, true); },
       false, "six"},
      {"rewritten in place at the same size",
       nullptr,
       [&](const fs::path& file) {
         std::string before = *read_file(file), text = seal("owe");
         ASSERT_EQ(text.size(), before.size());
         // Mode r+ overwrites in place without truncating, so the change shows neither in the
         // file's identity nor in its size.
         FILE* f = std::fopen(file.c_str(), "r+");
         ASSERT_NE(f, nullptr);
         std::fwrite(text.data(), 1, text.size(), f);
         std::fclose(f);
       },
       false, "owe"},
  };
  for (const Case& c : cases) {
    qvtest::TempDir dir;
    fs::path file = dir.path() / "storage";
    // The last argument asks for no backup, so each case starts from a single file.
    atomic_write(file, seal("one"), mode, false);
    { PersistentDict first(file, 'c', mode, fixture_cipher()); }  // read afresh, then kept
    {
      // kept_loads is a running total that other loads also raise, so only the difference around
      // one load means anything.
      uint64_t before = store_statistics().kept_loads;
      // This dict has to end before the next one is built, since a document goes back for reuse
      // when its dict is done with it.
      PersistentDict d(file, 'c', mode, fixture_cipher());
      EXPECT_EQ(store_statistics().kept_loads, before + 1) << c.what;
      if (c.during) c.during(d, file);
    }
    if (c.after) c.after(file);
    uint64_t before = store_statistics().kept_loads;
    PersistentDict next(file, 'c', mode, fixture_cipher());
    EXPECT_EQ(store_statistics().kept_loads - before, c.kept ? 1u : 0u) << c.what;
    EXPECT_EQ(next.document()["host_set"][0]["label"], c.label) << c.what;
    // Compares with the file decrypted separately, so a stale kept document would show even where
    // its label happened to match.
    EXPECT_EQ(next.document(), parse_json(fixture_cipher()->decrypt(*read_file(file)))) << c.what;
  }
}

// Writers one at a time and readers alongside, on one file: every write is kept, and a load never
// sees a document that was changed without being written (some readers change theirs and drop it).
TEST(StoreKept, ReadersBesideWritersSeeOnlyWrittenDocuments) {
  const auto mode = fs::perms::owner_read | fs::perms::owner_write;
  qvtest::TempDir dir;
  fs::path file = dir.path() / "storage";
  {
    PersistentDict d(file, 'n', mode, fixture_cipher());
    d.contents() = ojson{{"n", 0}, {"log", ojson::array()}};
    d.sync();
  }
  // Load, change and flush form one read-modify-write. Without the lock two writers could both
  // load n = 5 and both write 6, losing a step.
  std::mutex writing;
  // Reader threads only raise this flag; the verdict is taken after all threads have been joined.
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < 3; ++w)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        std::lock_guard<std::mutex> g(writing);
        PersistentDict d(file, 'c', mode, fixture_cipher());
        int64_t n = d.document()["n"].get<int64_t>() + 1;
        d.contents()["n"] = n;
        d.contents()["log"].push_back(n);
        d.sync();
      }
    });
  for (int r = 0; r < 2; ++r)
    threads.emplace_back([&, r] {
      int64_t seen = 0;
      for (int i = 0; i < 60; ++i) {
        PersistentDict d(file, 'c', mode, fixture_cipher());
        const ojson& doc = d.document();
        int64_t n = doc["n"].get<int64_t>();
        // Each write appends its n to the log, so n = 3 must come with [1,2,3]. A leaked -1 would
        // be caught by n < seen, because seen starts at 0.
        ojson want = ojson::array();
        for (int64_t k = 1; k <= n; ++k) want.push_back(k);
        if (n < seen || doc["log"] != want) bad = true;
        seen = n;
        // Reader 0 spoils its odd rounds and reader 1 its even ones. The dict then ends without
        // sync(), so the -1 must not reach another load.
        if ((i + r) % 2) d.contents()["n"] = -1;  // changed, never written
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(bad.load());
  PersistentDict last(file, 'c', mode, fixture_cipher());
  // Three writers of 20 rounds each add 1 per round to a start of 0: 3 * 20 = 60.
  EXPECT_EQ(last.document()["n"], 60);
  EXPECT_EQ(last.document()["log"].size(), 60u);
}

TEST(StoreDump, CompactAsciiJsonAndFlags) {
  qvtest::TempDir dir;
  fs::path file = dir.path() / "storage";
  PersistentDict d(file, 'n');
  d.contents()["host_set"] = ojson::array({{{"label", "São Paulo"}, {"id", 5}}});
  d.sync();
  EXPECT_EQ(*read_file(file), R"({"host_set":[{"label":"S\u00e3o Paulo","id":5}]})");
  PersistentDict ro(file, 'r');
  ro.contents()["x"] = 1;
  // With flag 'r' the change stays in memory: sync() neither throws nor writes it.
  ro.sync();
  EXPECT_EQ(read_file(file)->find("\"x\""), std::string::npos);
}

TEST(AtomicFile, FailureInsideLeavesTargetAndBackupAndRemovesTemporary) {
  qvtest::TempDir dir;
  fs::path target = dir.path() / "f";
  atomic_write(target, "one", fs::perms::owner_read | fs::perms::owner_write, true);
  atomic_write(target, "two", fs::perms::owner_read | fs::perms::owner_write, true);
  // The callback throws after a partial write. The exception must reach the caller while target
  // and backup stay as they were, so the backup may be replaced only once the callback has
  // finished.
  EXPECT_THROW(atomic_file(
                   target,
                   [](AtomicWriter& w) {
                     w.write("partial");
                     throw std::runtime_error("boom");
                   },
                   fs::perms::owner_read | fs::perms::owner_write, true),
               std::runtime_error);
  EXPECT_EQ(*read_file(target), "two");
  EXPECT_EQ(*read_file(dir.path() / "f.bak"), "one");
  EXPECT_FALSE(fs::exists(dir.path() / "f.tmp"));
  // A leftover temporary file of a crashed writer is overwritten, and gets the final mode.
  write_small_file(dir.path() / "f.tmp", "leftover leftover leftover");
  fs::permissions(dir.path() / "f.tmp", fs::perms::all);
  atomic_write(target, "three", fs::perms::owner_read | fs::perms::owner_write, false);
  // The leftover text had 26 characters, so a temporary file that was not truncated would show its
  // tail after the 5 of the new text.
  EXPECT_EQ(*read_file(target), "three");
  // The target held two before this write, but no backup was asked for, so the older one stays.
  EXPECT_EQ(*read_file(dir.path() / "f.bak"), "one");
  EXPECT_EQ(mode_of(target), 0600u);
}

TEST(AtomicFile, ConcurrentFlushesNeverMix) {
  qvtest::TempDir dir;
  fs::path target = dir.path() / "f";
  // Each text repeats a single letter at full length, so a mixture or a partial write differs from
  // both.
  std::string a(200000, 'a'), b(200000, 'b');
  std::atomic<bool> bad{false};
  std::thread reader([&] {
    for (int i = 0; i < 300; ++i) {
      auto t = read_file(target);
      // The reader may run before the first write, so a missing file does not count as a mix.
      if (t && !t->empty() && *t != a && *t != b) bad = true;
    }
  });
  std::thread t1([&] {
    for (int i = 0; i < 30; ++i) atomic_write(target, a, std::nullopt, true);
  });
  std::thread t2([&] {
    for (int i = 0; i < 30; ++i) atomic_write(target, b, std::nullopt, true);
  });
  t1.join();
  t2.join();
  reader.join();
  EXPECT_FALSE(bad.load());
  // Either writer can finish last, so both texts are right answers.
  auto final_text = *read_file(target);
  EXPECT_TRUE(final_text == a || final_text == b);
}

}  // namespace
}  // namespace qv
