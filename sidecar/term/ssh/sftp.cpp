#include "term/ssh/sftp.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libssh/sftp.h>

#include <cerrno>
#include <system_error>

#include "term/ssh/io.hpp"

namespace qv::term {

namespace {

constexpr int SFTP_CHUNK = 32 * 1024;  // one read or write request
constexpr int SFTP_IN_FLIGHT = 8;      // reads kept in flight by a download

}  // namespace

bool SftpAttrs::is_dir() const { return type == SSH_FILEXFER_TYPE_DIRECTORY; }
bool SftpAttrs::is_link() const { return type == SSH_FILEXFER_TYPE_SYMLINK; }

SftpError::SftpError(int status, const std::string& what) : std::runtime_error(what), status(status) {
  err_no = status == SSH_FX_NO_SUCH_FILE || status == SSH_FX_NO_SUCH_PATH ? ENOENT
           : status == SSH_FX_PERMISSION_DENIED                           ? EACCES
                                                                          : EIO;
}

struct SftpClient::Impl {
  std::shared_ptr<SshConnection::Impl> conn;
  sftp_session sftp = nullptr;  // I/O thread only
  bool closed = false;
};

namespace {

SftpAttrs attrs_of(sftp_attributes a, const std::string& name = {}) {
  SftpAttrs r;
  r.name = a->name ? a->name : name;
  r.type = a->type;
  if (a->flags & SSH_FILEXFER_ATTR_SIZE) r.size = a->size;
  if (a->flags & SSH_FILEXFER_ATTR_PERMISSIONS) r.permissions = a->permissions;
  if (a->flags & SSH_FILEXFER_ATTR_ACMODTIME) r.mtime = int64_t(a->mtime);
  return r;
}

[[noreturn]] void sftp_fail(SshConnection::Impl& c, sftp_session sftp, const char* what) {
  if (!ssh_is_connected(c.s)) throw SshError(SshError::Kind::Lost, "transport lost");
  int st = sftp ? sftp_get_error(sftp) : -1;
  if (st == SSH_FX_OK || st == SSH_FX_EOF) st = -1;
  throw SftpError(st, what);
}

// One blocking SFTP request on the I/O thread.
template <class R>
R sftp_call(const std::shared_ptr<SftpClient::Impl>& si, std::function<R(SshConnection::Impl&, sftp_session)> fn,
            std::chrono::milliseconds timeout = std::chrono::seconds(BLOCKING_STEP_TIMEOUT_S + 5)) {
  return call_io<R>(
      si->conn,
      [si, fn](SshConnection::Impl& c) -> std::optional<R> {
        if (si->closed || !si->sftp) throw SshError(SshError::Kind::Closed, "SFTP client closed");
        ssh_set_blocking(c.s, 1);
        struct Restore {
          ssh_session s;
          ~Restore() { ssh_set_blocking(s, 0); }
        } restore{c.s};
        return fn(c, si->sftp);
      },
      timeout);
}

}  // namespace

std::shared_ptr<SftpClient> SshConnection::open_sftp(std::chrono::milliseconds timeout) {
  auto si = std::make_shared<SftpClient::Impl>();
  si->conn = impl_;
  call_io<bool>(
      impl_,
      [si](Impl& c) -> std::optional<bool> {
        ssh_set_blocking(c.s, 1);
        struct Restore {
          ssh_session s;
          ~Restore() { ssh_set_blocking(s, 0); }
        } restore{c.s};
        sftp_session sf = sftp_new(c.s);
        if (!sf) {
          if (!ssh_is_connected(c.s)) throw SshError(SshError::Kind::Lost, "transport lost");
          throw SshError(SshError::Kind::ChannelOpen, "SFTP channel refused");
        }
        if (sftp_init(sf) != SSH_OK) {
          sftp_free(sf);
          throw SshError(SshError::Kind::Request, "SFTP subsystem refused");
        }
        si->sftp = sf;
        return true;
      },
      timeout);
  return std::shared_ptr<SftpClient>(new SftpClient(si));
}

SftpClient::SftpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

SftpClient::~SftpClient() {
  try {
    close();
  } catch (...) {
  }
}

void SftpClient::close() {
  if (!impl_ || impl_->closed) return;
  auto si = impl_;
  try {
    call_io<bool>(
        si->conn,
        [si](SshConnection::Impl& c) -> std::optional<bool> {
          if (si->sftp) {
            if (ssh_is_connected(c.s)) {
              ssh_set_blocking(c.s, 1);
              sftp_free(si->sftp);
              ssh_set_blocking(c.s, 0);
            } else {
              sftp_free(si->sftp);
            }
          }
          si->sftp = nullptr;
          si->closed = true;
          return true;
        },
        std::chrono::seconds(BLOCKING_STEP_TIMEOUT_S + 5));
  } catch (const SshError&) {
    // The connection is gone; libssh freed the session's channels with it.
    si->closed = true;
  }
}

std::string SftpClient::canonicalize(const std::string& path) {
  return sftp_call<std::string>(impl_, [path](SshConnection::Impl& c, sftp_session sf) {
    char* p = sftp_canonicalize_path(sf, path.c_str());
    if (!p) sftp_fail(c, sf, "canonicalize failed");
    std::string out = p;
    ssh_string_free_char(p);
    return out;
  });
}

std::vector<SftpAttrs> SftpClient::listdir(const std::string& path) {
  // Opening, each batch of entries and closing are separate requests, so a long listing never
  // holds the connection's other channels up for long.
  struct Dir {
    sftp_dir d = nullptr;
  };
  auto dir = std::make_shared<Dir>();
  sftp_call<bool>(impl_, [path, dir](SshConnection::Impl& c, sftp_session sf) {
    dir->d = sftp_opendir(sf, path.c_str());
    if (!dir->d) sftp_fail(c, sf, "opendir failed");
    return true;
  });
  std::vector<SftpAttrs> out;
  bool done = false;
  std::exception_ptr err;
  while (!done && !err) {
    try {
      auto batch = sftp_call<std::vector<SftpAttrs>>(impl_, [dir, &done](SshConnection::Impl& c, sftp_session sf) {
        std::vector<SftpAttrs> b;
        for (int i = 0; i < 256; ++i) {
          sftp_attributes a = sftp_readdir(sf, dir->d);
          if (!a) {
            if (!sftp_dir_eof(dir->d)) sftp_fail(c, sf, "readdir failed");
            done = true;
            break;
          }
          std::string n = a->name ? a->name : "";
          if (n != "." && n != "..") b.push_back(attrs_of(a));
          sftp_attributes_free(a);
        }
        return b;
      });
      for (auto& a : batch) out.push_back(std::move(a));
    } catch (...) {
      err = std::current_exception();
    }
  }
  try {
    sftp_call<bool>(impl_, [dir](SshConnection::Impl&, sftp_session) {
      if (dir->d) sftp_closedir(dir->d);
      dir->d = nullptr;
      return true;
    });
  } catch (...) {
    if (!err) err = std::current_exception();
  }
  if (err) std::rethrow_exception(err);
  return out;
}

namespace {

SftpAttrs attrs_call(const std::shared_ptr<SftpClient::Impl>& si, const std::string& path,
                     sftp_attributes (*fn)(sftp_session, const char*), const char* what) {
  return sftp_call<SftpAttrs>(si, [path, fn, what](SshConnection::Impl& c, sftp_session sf) {
    sftp_attributes a = fn(sf, path.c_str());
    if (!a) sftp_fail(c, sf, what);
    SftpAttrs r = attrs_of(a, path);
    sftp_attributes_free(a);
    return r;
  });
}

}  // namespace

SftpAttrs SftpClient::stat(const std::string& path) { return attrs_call(impl_, path, sftp_stat, "stat failed"); }

SftpAttrs SftpClient::lstat(const std::string& path) { return attrs_call(impl_, path, sftp_lstat, "lstat failed"); }

void SftpClient::mkdir(const std::string& path, uint32_t mode) {
  sftp_call<bool>(impl_, [path, mode](SshConnection::Impl& c, sftp_session sf) {
    if (sftp_mkdir(sf, path.c_str(), mode) != 0) sftp_fail(c, sf, "mkdir failed");
    return true;
  });
}

void SftpClient::rmdir(const std::string& path) {
  sftp_call<bool>(impl_, [path](SshConnection::Impl& c, sftp_session sf) {
    if (sftp_rmdir(sf, path.c_str()) != 0) sftp_fail(c, sf, "rmdir failed");
    return true;
  });
}

void SftpClient::unlink(const std::string& path) {
  sftp_call<bool>(impl_, [path](SshConnection::Impl& c, sftp_session sf) {
    if (sftp_unlink(sf, path.c_str()) != 0) sftp_fail(c, sf, "unlink failed");
    return true;
  });
}

void SftpClient::rename(const std::string& from, const std::string& to) {
  sftp_call<bool>(impl_, [from, to](SshConnection::Impl& c, sftp_session sf) {
    if (sftp_rename(sf, from.c_str(), to.c_str()) != 0) sftp_fail(c, sf, "rename failed");
    return true;
  });
}

void SftpClient::chmod(const std::string& path, uint32_t mode) {
  sftp_call<bool>(impl_, [path, mode](SshConnection::Impl& c, sftp_session sf) {
    if (sftp_chmod(sf, path.c_str(), mode) != 0) sftp_fail(c, sf, "chmod failed");
    return true;
  });
}

void SftpClient::check_writable(const std::string& path) {
  sftp_call<bool>(impl_, [path](SshConnection::Impl& c, sftp_session sf) {
    sftp_file f = sftp_open(sf, path.c_str(), O_WRONLY, 0);
    if (!f) sftp_fail(c, sf, "open failed");
    sftp_close(f);
    return true;
  });
}

namespace {

struct RemoteFile {
  sftp_file f = nullptr;
  std::deque<uint32_t> inflight;
  bool eof = false;
};

void close_remote(const std::shared_ptr<SftpClient::Impl>& si, const std::shared_ptr<RemoteFile>& rf) {
  try {
    sftp_call<bool>(si, [rf](SshConnection::Impl&, sftp_session) {
      if (rf->f) {
        // Collect the answers still in flight before the handle goes.
        char sink[SFTP_CHUNK];
        while (!rf->inflight.empty()) {
          sftp_async_read(rf->f, sink, SFTP_CHUNK, rf->inflight.front());
          rf->inflight.pop_front();
        }
        sftp_close(rf->f);
      }
      rf->f = nullptr;
      return true;
    });
  } catch (...) {
  }
}

struct LocalFd {
  int fd = -1;
  ~LocalFd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

void SftpClient::get(const std::string& remote, const std::string& local, const Progress& progress) {
  auto rf = std::make_shared<RemoteFile>();
  sftp_call<bool>(impl_, [remote, rf](SshConnection::Impl& c, sftp_session sf) {
    rf->f = sftp_open(sf, remote.c_str(), O_RDONLY, 0);
    if (!rf->f) sftp_fail(c, sf, "open failed");
    return true;
  });
  LocalFd out;
  out.fd = ::open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out.fd < 0) {
    int e = errno;
    close_remote(impl_, rf);
    throw std::system_error(e, std::generic_category(), "open local file");
  }
  uint64_t moved = 0;
  try {
    for (;;) {
      // One answer per request, keeping several reads in flight.
      std::string chunk = sftp_call<std::string>(impl_, [rf](SshConnection::Impl& c, sftp_session sf) {
        while (!rf->eof && rf->inflight.size() < size_t(SFTP_IN_FLIGHT)) {
          int id = sftp_async_read_begin(rf->f, SFTP_CHUNK);
          if (id < 0) sftp_fail(c, sf, "read failed");
          rf->inflight.push_back(uint32_t(id));
        }
        if (rf->inflight.empty()) return std::string();
        std::string buf(SFTP_CHUNK, '\0');
        int n = sftp_async_read(rf->f, buf.data(), SFTP_CHUNK, rf->inflight.front());
        rf->inflight.pop_front();
        if (n < 0) sftp_fail(c, sf, "read failed");
        if (n == 0) rf->eof = true;
        buf.resize(size_t(n));
        return buf;
      });
      if (chunk.empty()) {
        if (rf->inflight.empty()) break;
        continue;
      }
      for (size_t off = 0; off < chunk.size();) {
        ssize_t w = ::write(out.fd, chunk.data() + off, chunk.size() - off);
        if (w < 0) {
          if (errno == EINTR) continue;
          throw std::system_error(errno, std::generic_category(), "write local file");
        }
        off += size_t(w);
      }
      moved += chunk.size();
      if (progress) progress(moved);
    }
  } catch (...) {
    close_remote(impl_, rf);
    throw;
  }
  close_remote(impl_, rf);
}

void SftpClient::put(const std::string& local, const std::string& remote, const Progress& progress) {
  LocalFd in;
  in.fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) throw std::system_error(errno, std::generic_category(), "open local file");
  auto rf = std::make_shared<RemoteFile>();
  sftp_call<bool>(impl_, [remote, rf](SshConnection::Impl& c, sftp_session sf) {
    rf->f = sftp_open(sf, remote.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!rf->f) sftp_fail(c, sf, "open failed");
    return true;
  });
  uint64_t moved = 0;
  try {
    std::string buf(SFTP_CHUNK, '\0');
    for (;;) {
      ssize_t n = ::read(in.fd, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "read local file");
      }
      if (n == 0) break;
      std::string piece = buf.substr(0, size_t(n));
      sftp_call<bool>(impl_, [rf, piece](SshConnection::Impl& c, sftp_session sf) {
        size_t off = 0;
        while (off < piece.size()) {
          ssize_t w = sftp_write(rf->f, piece.data() + off, piece.size() - off);
          if (w <= 0) sftp_fail(c, sf, "write failed");
          off += size_t(w);
        }
        return true;
      });
      moved += uint64_t(n);
      if (progress) progress(moved);
    }
  } catch (...) {
    close_remote(impl_, rf);
    throw;
  }
  close_remote(impl_, rf);
  struct ::stat lst{};
  if (::fstat(in.fd, &lst) != 0) throw std::system_error(errno, std::generic_category(), "stat local file");
  auto a = stat(remote);
  if (!a.size || *a.size != uint64_t(lst.st_size)) throw SftpError(-1, "remote size differs after upload");
}

}  // namespace qv::term
