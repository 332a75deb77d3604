/*
 * Exercises line_for on its own and then record against a real temporary folder, reading back both
 * the file it leaves and the log text a LogTap captures. Expected lines in the append test come
 * from line_for itself, so the exact layout rests on the first test and the others check counts,
 * order, permissions, the size cap and failure handling. The log assertions match fixed message
 * fragments, so rewording a message in record means changing them here too.
 */
#include "cloud/quarantine.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "cloud/log_tap_testing.hpp"
#include "core/files.hpp"
#include "core/logging.hpp"
#include "core/pyrules.hpp"
#include "harness/sidecar.hpp"

namespace qv::quarantine {
namespace {

using qv::testing::LogTap;

namespace fs = std::filesystem;

// Keeps the permission bits, set-id and sticky included, so an equality check also proves that
// group and others have no access.
fs::perms mode_of(const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; }

TEST(Quarantine, LineLayoutSortsKeysKeepsUnicodeAndReadsTheId) {
  struct Case {
    ojson entry;
    std::string want;
  } cases[] = {
      {ojson::parse(R"({"id": 12, "label": "AwEC", "local_id": 5, "group": {"z": 1, "a": "é"}})"),
       R"({"blob": {"group": {"a": "é", "z": 1}, "id": 12, "label": "AwEC", "local_id": 5}, "remote_id": 12, "set": "host_set"})"},
      {ojson::parse(R"({"id": "x7", "label": "ção"})"),
       R"({"blob": {"id": "x7", "label": "ção"}, "remote_id": "x7", "set": "host_set"})"},
      {ojson::parse(R"({"id": {"id": 3}, "b": [2, {"y": null, "x": true}]})"),
       R"({"blob": {"b": [2, {"x": true, "y": null}], "id": {"id": 3}}, "remote_id": null, "set": "host_set"})"},
      {ojson::parse(R"({"label": "s"})"), R"({"blob": {"label": "s"}, "remote_id": null, "set": "host_set"})"},
  };
  // Compares exact text, so spacing and key order count. In the third case the id is the object
  // {"id": 3}: it stays in the blob, but remote_id becomes null rather than 3.
  for (auto& c : cases) EXPECT_EQ(line_for("host_set", c.entry), c.want) << c.entry.dump();
}

TEST(Quarantine, RecordAppendsOneLinePerEntryAndLogsSetsAndIds) {
  qvtest::TempDir dir;
  fs::path store = dir.path() / "storage";
  LogTap tap;
  std::vector<BadEntry> batch = {{"host_set", {{"id", 4}, {"label", "bad1"}}},
                                 {"tag_set", {{"id", 9}, {"label", "bad2"}}},
                                 {"host_set", {{"id", 5}, {"label", "bad3"}}}};
  EXPECT_EQ(record(store, batch), 3u);
  fs::path file = dir.path() / "quarantine" / "bad_encrypted.jsonl";
  auto text = read_file(file);
  ASSERT_TRUE(text);
  auto lines = splitlines(*text);
  ASSERT_EQ(lines.size(), 3u);
  // The closing line feed matters because a later call appends straight after it; without it two
  // entries would share a line.
  EXPECT_EQ(text->back(), '\n');
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(lines[i], line_for(batch[i].first, batch[i].second));
  EXPECT_EQ(mode_of(file), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(mode_of(file.parent_path()), fs::perms::owner_all);
  EXPECT_NE(tap.text().find("pull: 3 blob(s) com HMAC inválido IGNORADO(s) (sets=host_set,tag_set, "
                            "remote_ids=[4, 9, 5]) — item local preservado; NENHUMA deleção propagada (F1-01)"),
            std::string::npos)
      << tap.text();
  // The same entries again are appended again.
  EXPECT_EQ(record(store, {batch[0]}), 1u);
  EXPECT_EQ(splitlines(*read_file(file)).size(), 4u);
  // The log carries ids and set names, never a field's value.
  EXPECT_EQ(tap.text().find("bad1"), std::string::npos);
}

TEST(Quarantine, CapIsTestedOncePerCallBeforeAppending) {
  struct Case {
    size_t size_before;
    bool appended;
  } cases[] = {{MAX_QUARANTINE_BYTES - 1, true}, {MAX_QUARANTINE_BYTES, false}, {MAX_QUARANTINE_BYTES + 10, false}};
  // Each size gets a fresh folder. At 1048575 bytes the batch still goes in whole and ends past
  // the cap; at exactly 1048576 nothing is added.
  for (auto& c : cases) {
    qvtest::TempDir dir;
    fs::create_directories(dir.path() / "quarantine");
    fs::path file = dir.path() / "quarantine" / "bad_encrypted.jsonl";
    append_file(file, std::string(c.size_before, 'x'));
    LogTap tap;
    std::vector<BadEntry> batch = {{"host_set", {{"id", 1}}}, {"host_set", {{"id", 2}}}};
    EXPECT_EQ(record(dir.path() / "storage", batch), 2u);
    size_t grown = fs::file_size(file) - c.size_before;
    if (c.appended) {
      // The 2 is one line feed per entry.
      EXPECT_EQ(grown, line_for("host_set", batch[0].second).size() + line_for("host_set", batch[1].second).size() + 2);
    } else {
      EXPECT_EQ(grown, 0u);
      EXPECT_NE(tap.text().find("quarentena cheia (bad_encrypted.jsonl) — só contando, sem anexar"), std::string::npos);
    }
  }
}

TEST(Quarantine, NothingToWriteOrNowhereToWrite) {
  qvtest::TempDir dir;
  EXPECT_EQ(record(dir.path() / "storage", {}), 0u);
  // The folder must still be absent here, since a plain file takes its name further down.
  EXPECT_FALSE(fs::exists(dir.path() / "quarantine"));
  LogTap tap;
  EXPECT_EQ(record(fs::path(), {{"host_set", {{"id", 1}}}}), 1u);
  EXPECT_NE(tap.text().find("quarentena ignorada: store_path invalido"), std::string::npos);
  // A file where the folder belongs: counted, logged by kind, nothing thrown.
  append_file(dir.path() / "quarantine", "not a folder");
  EXPECT_EQ(record(dir.path() / "storage", {{"host_set", {{"id", 1}}}}), 1u);
  EXPECT_NE(tap.text().find("falha ao gravar quarentena ("), std::string::npos);
  // File-system error texts often include the path, so the log must not repeat them verbatim.
  EXPECT_EQ(tap.text().find(dir.path().string()), std::string::npos);
}

}  // namespace
}  // namespace qv::quarantine
