// The small-file writer: whole replacement, mode 0600 whatever the umask, no temporary file left.
#include "core/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <system_error>
#include <vector>

#include "harness/sidecar.hpp"

namespace qv {
namespace {

unsigned mode_of(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

TEST(SmallFiles, ReplacedWholeWithModeOwnerOnly) {
  qvtest::TempDir dir;
  fs::path f = dir.path() / "doc";
  write_small_file(f, "first, longer text");
  fs::permissions(f, fs::perms::all);
  for (mode_t mask : {mode_t(022), mode_t(0277), mode_t(0)}) {
    mode_t old = ::umask(mask);
    write_small_file(f, "second");
    ::umask(old);
    EXPECT_EQ(*read_file(f), "second");
    EXPECT_EQ(mode_of(f), 0600u) << "umask " << std::oct << mask;
  }
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"doc"});
  // A failed write leaves the target as it was and no temporary file.
  EXPECT_THROW(write_small_file(dir.path() / "missing" / "doc", "x"), std::system_error);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"doc"});
}

}  // namespace
}  // namespace qv
