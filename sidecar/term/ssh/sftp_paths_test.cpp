/*
 * Checks the path helpers in four tests: two run the string rules, and two work on real files
 * inside a temporary folder. The string tests walk tables of inputs and wanted results, and print
 * the input when a row fails. The file tests depend on the order of their calls, since each
 * reservation leaves a file or folder behind that the next one must step around.
 */
#include "term/ssh/sftp_paths.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "harness/sidecar.hpp"

using namespace qv::term::sftp_paths;

TEST(SftpPaths, JoinNameAndScreening) {
  struct Join {
    std::string dir, name, want;
  };
  // The rows cover the three branches: a folder ending in "/", one without it, and an empty one.
  for (const auto& c : std::vector<Join>{{"/", "etc", "/etc"}, {"/home/u", "a b", "/home/u/a b"},
                                         {"/home/u/", "x", "/home/u/x"}, {"", "x", "x"}})
    EXPECT_EQ(posix_join(c.dir, c.name), c.want) << c.dir << " + " << c.name;

  struct Last {
    std::string path, want;
  };
  // "/" and "///" have no component left after trimming, so they come back unchanged.
  for (const auto& c : std::vector<Last>{{"/a/report.pdf", "report.pdf"}, {"/a/logs/", "logs"}, {"logs//", "logs"},
                                         {"/", "/"}, {"plain", "plain"}, {"///", "///"}})
    EXPECT_EQ(last_component(c.path), c.want) << c.path;

  struct Safe {
    std::string name;
    bool safe;
  };
  // Odd but usable names such as "..." and one with a line break must pass; only separators, NUL,
  // the empty name and the two dot names fail.
  for (const auto& c : std::vector<Safe>{{"ok.txt", true}, {"-dash", true}, {"sp ace", true}, {"ção", true},
                                         {"new\nline", true}, {"...", true}, {"", false}, {".", false},
                                         {"..", false}, {"a/b", false}, {"a\\b", false},
                                         {std::string("a\0b", 3), false}})
    EXPECT_EQ(safe_name(c.name), c.safe) << c.name;

  struct Ext {
    std::string name, stem, ext;
  };
  // "trail." shows that a final dot alone counts as the extension, so stem and extension joined
  // give the name back.
  for (const auto& c : std::vector<Ext>{{"report.pdf", "report", ".pdf"}, {"a.tar.gz", "a.tar", ".gz"},
                                        {".bashrc", ".bashrc", ""}, {"..x", "..x", ""}, {"noext", "noext", ""},
                                        {"..x.y", "..x", ".y"}, {"trail.", "trail", "."}})
    EXPECT_EQ(split_ext(c.name), std::make_pair(c.stem, c.ext)) << c.name;
}

TEST(SftpPaths, ReserveTakesTheNextFreeName) {
  qvtest::TempDir dir;
  auto p = dir.path();
  EXPECT_EQ(reserve_file(p / "report.pdf"), p / "report.pdf");
  EXPECT_EQ(reserve_file(p / "report.pdf"), p / "report (1).pdf");
  EXPECT_EQ(reserve_file(p / "report.pdf"), p / "report (2).pdf");
  EXPECT_EQ(reserve_file(p / ".bashrc"), p / ".bashrc");
  // With no extension to keep at the end, the counter follows the whole name.
  EXPECT_EQ(reserve_file(p / ".bashrc"), p / ".bashrc (1)");
  struct stat st{};
  ASSERT_EQ(::stat((p / "report.pdf").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  // Only the owner's read and write bits are compared, because the umask may clear others.
  EXPECT_EQ(st.st_mode & 0600, 0600);

  EXPECT_EQ(reserve_dir(p / "logs"), p / "logs");
  EXPECT_EQ(reserve_dir(p / "logs"), p / "logs (1)");
  // A file of the name counts as taken too.
  std::ofstream(p / "data.d").close();
  EXPECT_EQ(reserve_dir(p / "data.d"), p / "data.d (1)");

  // A folder that cannot be written: neither call loops or succeeds.
  EXPECT_THROW(reserve_file(p / "missing" / "x"), LocalIoError);
  EXPECT_THROW(reserve_dir(p / "missing" / "x"), LocalIoError);
}

TEST(SftpPaths, EnsureWithinResolvesLinks) {
  qvtest::TempDir dir;
  auto root = fs::canonical(dir.path());
  fs::create_directory(root / "sub");
  // A link leading out of the root: its text lies under the root, its target does not.
  fs::create_directory_symlink("/tmp", root / "out");
  EXPECT_NO_THROW(ensure_within(root, root));
  EXPECT_NO_THROW(ensure_within(root, root / "sub" / "file"));
  // Nothing at this path exists, so the check must also work before a folder is made.
  EXPECT_NO_THROW(ensure_within(root, root / "not-yet" / "deeper"));
  EXPECT_THROW(ensure_within(root, root / ".." / "x"), PathEscape);
  EXPECT_THROW(ensure_within(root, root / "out" / "x"), PathEscape);
  // The root's text is a prefix of this path, so a plain text comparison would let it through.
  EXPECT_THROW(ensure_within(root, fs::path(root.string() + "-sibling") / "x"), PathEscape);
}

TEST(SftpPaths, ExpandHome) {
  std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  EXPECT_EQ(expand_home("~/Downloads"), home + "/Downloads");
  EXPECT_EQ(expand_home("~"), home);
  // "~other" names another user's home and is left as it is.
  EXPECT_EQ(expand_home("~other/x"), "~other/x");
  EXPECT_EQ(expand_home("/abs/~"), "/abs/~");
}
