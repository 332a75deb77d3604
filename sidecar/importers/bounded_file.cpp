#include "importers/bounded_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "term/ssh/sftp_paths.hpp"

namespace qv::importers {

namespace {

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

BoundedRead read_bounded(const std::string& path, size_t limit) {
  BoundedRead r;
  std::string full = term::sftp_paths::expand_home(path);
  // Non-blocking open: a FIFO put under the path cannot hold the reader.
  Fd f{::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (f.fd < 0) {
    r.outcome = (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == ENXIO) ? BoundedRead::NotRegular
                                                                                          : BoundedRead::IoError;
    return r;
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return r;
  if (!S_ISREG(st.st_mode)) {
    r.outcome = BoundedRead::NotRegular;
    return r;
  }
  if (size_t(st.st_size) > limit) {
    r.outcome = BoundedRead::TooLarge;
    return r;
  }
  // Read one byte beyond the limit, so a file that grew since fstat is still refused.
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return r;
    if (n == 0) break;
    data.append(buf, size_t(n));
    if (data.size() > limit) {
      r.outcome = BoundedRead::TooLarge;
      return r;
    }
  }
  r.outcome = BoundedRead::Ok;
  r.data = std::move(data);
  return r;
}

}  // namespace qv::importers
