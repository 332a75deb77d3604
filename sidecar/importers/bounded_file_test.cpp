// Reading files named from outside: regular files up to the limit only, and never a wait on a FIFO.
#include "importers/bounded_file.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

using namespace qv::importers;
namespace fs = std::filesystem;

// Builds one entry of each kind in a fresh temporary folder and points HOME there, so that the
// "~/at_limit" row finds the same file as the absolute path.
TEST(BoundedFile, Table) {
  char tmpl[] = "/tmp/qv-bounded-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  fs::path dir = tmpl;
  // 16 bytes is exactly the limit passed below and must pass; the next file, one byte longer, must
  // not.
  std::ofstream(dir / "at_limit", std::ios::binary) << std::string(16, 'k');
  std::ofstream(dir / "above", std::ios::binary) << std::string(17, 'k');
  std::ofstream(dir / "empty", std::ios::binary);
  // Nothing opens this FIFO for writing, so a blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "at_limit", dir / "link");
  // Copied into a string because the setenv that follows may invalidate getenv's pointer.
  std::string home = getenv("HOME") ? getenv("HOME") : "";
  ::setenv("HOME", dir.c_str(), 1);
  struct Case {
    std::string path;
    BoundedRead::Outcome outcome;
    std::string data;
  } cases[] = {
      {(dir / "at_limit").string(), BoundedRead::Ok, std::string(16, 'k')},
      {(dir / "empty").string(), BoundedRead::Ok, ""},
      {(dir / "link").string(), BoundedRead::Ok, std::string(16, 'k')},
      {"~/at_limit", BoundedRead::Ok, std::string(16, 'k')},
      {(dir / "above").string(), BoundedRead::TooLarge, ""},
      {(dir / "missing").string(), BoundedRead::NotRegular, ""},
      {(dir / "at_limit" / "x").string(), BoundedRead::NotRegular, ""},
      {(dir / "folder").string(), BoundedRead::NotRegular, ""},
      {(dir / "fifo").string(), BoundedRead::NotRegular, ""},
      {"/dev/zero", BoundedRead::NotRegular, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // /dev/zero opens normally and never reaches an end, so it must be refused by its type before
    // any read.
    BoundedRead r = read_bounded(c.path, 16);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.data, c.data);
  }
  ::setenv("HOME", home.c_str(), 1);
  fs::remove_all(dir);
}
