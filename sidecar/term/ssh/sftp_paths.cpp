/*
 * Works out remote and local path names for transfers and claims local names on disk. The first
 * group of functions is string work that touches no file, though expand_home() reads the
 * environment. reserve_file() and reserve_dir() try a name, then numbered ones, until the system
 * lets them create one. ensure_within() compares a resolved path with its root and throws when it
 * lies elsewhere.
 */
#include "term/ssh/sftp_paths.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace qv::term::sftp_paths {

std::string posix_join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::string without_trailing_slashes(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  return end == std::string::npos ? "" : path.substr(0, end + 1);
}

std::string last_component(const std::string& path) {
  std::string trimmed = without_trailing_slashes(path);
  // "/a/b/" is trimmed to "/a/b", whose last "/" is at index 2, so the result starts at index 3:
  // "b".
  std::string last = trimmed.substr(trimmed.rfind('/') == std::string::npos ? 0 : trimmed.rfind('/') + 1);
  return last.empty() ? path : last;
}

bool safe_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 3 keeps the NUL in the search set; without it the string would end before
  // it.
  return name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

std::pair<std::string, std::string> split_ext(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return {name, ""};
  size_t lead = name.find_first_not_of('.');
  // For "..x" the first other character (2) comes after the last dot (1), so there is no
  // extension; "..x.y" has 2 before 3 and gives ".y".
  if (lead == std::string::npos || lead > dot) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

std::string expand_home(const std::string& path) {
  if (path.empty() || path[0] != '~' || (path.size() > 1 && path[1] != '/')) return path;
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + path.substr(1);
}

fs::path reserve_file(const fs::path& path) {
  auto [stem, ext] = split_ext(path.filename().string());
  fs::path dir = path.parent_path();
  for (unsigned n = 0;; ++n) {
    fs::path candidate = n == 0 ? path : dir / (stem + " (" + std::to_string(n) + ")" + ext);
    // O_EXCL makes the test and the creation one step, so two callers cannot both take a name.
    int fd = ::open(candidate.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return candidate;
    }
    if (errno != EEXIST) throw LocalIoError();
  }
}

fs::path reserve_dir(const fs::path& path) {
  for (unsigned n = 0;; ++n) {
    fs::path candidate = n == 0 ? path : fs::path(path.string() + " (" + std::to_string(n) + ")");
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) return candidate;
    // create_directory answers false without an error for a name that exists as a folder.
    if (!ec || ec == std::errc::file_exists) continue;
    throw LocalIoError();
  }
}

void ensure_within(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  // The path need not exist yet: links are resolved in the part that does.
  fs::path resolved = fs::weakly_canonical(path, ec);
  if (ec) throw PathEscape();
  auto r = root.begin(), p = resolved.begin();
  // Comparing whole components keeps "/d-sibling" from passing as a path under "/d".
  for (; r != root.end(); ++r, ++p)
    if (p == resolved.end() || *p != *r) throw PathEscape();
}

}  // namespace qv::term::sftp_paths
