/*
 * Reads, writes and creates files with blocking POSIX calls. Failures to write surface as
 * std::system_error, while read_file answers none. Both writers call refuse_on_loop first, then
 * share write_all and close their descriptor on every path.
 */
#include "core/files.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "core/loop_check.hpp"
#include "core/random.hpp"

namespace qv {

namespace {
// Reads errno, so it must directly follow the failed call.
[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }
}  // namespace

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // A write may take part of the data; the rest stays in the view for the next round.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write");
    }
    data.remove_prefix(size_t(n));
  }
}

std::optional<std::string> read_file(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  struct stat st;
  // The size is just a hint: reading goes on until read returns 0, even if the file grows.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(size_t(st.st_size));  // read once into its room
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

void write_small_file(const fs::path& p, std::string_view data) {
  refuse_on_loop("write_small_file");
  fs::path tmp = p;
  tmp += ".tmp-" + hex_token(4);
  // O_EXCL refuses a name already in use. Being beside p keeps the rename within one folder.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) fail("open");
  try {
    if (::fchmod(fd, 0600) != 0) fail("fchmod");  // 0600 whatever the umask took away
    write_all(fd, data);
    // The data must reach the disk before the rename, or a crash could leave p incomplete.
    if (::fsync(fd) != 0) fail("fsync");
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  ::close(fd);
  if (::rename(tmp.c_str(), p.c_str()) != 0) {
    // Saved because unlink may overwrite errno.
    int e = errno;
    ::unlink(tmp.c_str());
    throw std::system_error(e, std::generic_category(), "rename");
  }
}

void append_file(const fs::path& p, std::string_view data) {
  refuse_on_loop("append_file");
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) fail("open");
  try {
    write_all(fd, data);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
}

void ensure_dir(const fs::path& p, fs::perms mode) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) throw std::system_error(ec, "create_directories");
  fs::permissions(p, mode, fs::perm_options::replace, ec);
}

fs::path home_dir() {
  // An empty HOME counts as unset.
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

}  // namespace qv
