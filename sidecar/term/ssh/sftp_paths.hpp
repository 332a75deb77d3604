// Path rules of SFTP transfers: remote paths joined by POSIX rules, display names, the screening of
// names a server sends, local names taken with a counter so that nothing local is ever overwritten,
// and the check that keeps a folder download's local paths inside its folder.
#pragma once
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>

namespace qv::term::sftp_paths {

namespace fs = std::filesystem;

// LocalIoError: a local folder or file could not be made.
struct LocalIoError : std::runtime_error {
  LocalIoError() : std::runtime_error("local_io_error") {}
};
// PathEscape: a local path would leave the folder made for a download.
struct PathEscape : std::runtime_error {
  PathEscape() : std::runtime_error("path_escape") {}
};

// posix_join: dir and name with one "/" between them (none added when dir ends in "/"; name alone
// when dir is empty).
std::string posix_join(const std::string& dir, const std::string& name);
// last_component: the last component after trailing "/" are removed, or the whole path when that
// component is empty ("/a/b/" -> "b", "/" -> "/").
std::string last_component(const std::string& path);
// without_trailing_slashes: the path with trailing "/" removed.
std::string without_trailing_slashes(const std::string& path);
// safe_name: false for an empty name, "." and "..", and names holding "/", a backslash or NUL.
bool safe_name(const std::string& name);
// split_ext: stem and extension of a file name; the extension is the last "." and what follows,
// when a character other than "." comes before it (".bashrc" has none, "a.tar.gz" has ".gz").
std::pair<std::string, std::string> split_ext(const std::string& name);
// expand_home: a leading "~" (alone or before "/") becomes $HOME.
std::string expand_home(const std::string& path);

// reserve_file: creates path exclusively (mode 0644 before the umask), else "stem (1).ext",
// "stem (2).ext"... in the same folder; returns the name taken. Other failures: LocalIoError.
fs::path reserve_file(const fs::path& path);
// reserve_dir: creates the folder path, else "path (1)", "path (2)"...; returns the name taken.
// An existing folder is never reused. Other failures: LocalIoError.
fs::path reserve_dir(const fs::path& path);
// ensure_within: raises PathEscape unless path, with links resolved, is root or lies under it. root
// must already be canonical.
void ensure_within(const fs::path& root, const fs::path& path);

}  // namespace qv::term::sftp_paths
