// The SFTP client of the SSH layer: an SFTP session over an open SshConnection
// (SshConnection::open_sftp), spoken by our own codec on a channel of the connection. Every request,
// the opening included, is stepped by the connection's I/O thread without ever blocking it (the
// session never leaves non-blocking mode), so a slow server or a large folder never holds up the
// connection's terminals, keep-alives or forwards. A copy keeps many pieces in flight and holds a
// bounded number of bytes whatever the file size.
//
// Threads: one caller at a time per client (a worker thread: the calls wait for the server's answer);
// interrupt() alone may come from any thread. The I/O thread owns the client's channel and its
// request bookkeeping.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "term/ssh/connection.hpp"

namespace qv::term {

struct SftpAttrs {
  // The kind of file the permission word's type bits give; Unknown when the server sent no
  // permissions.
  enum class Kind { Unknown, Regular, Directory, Link, Special };
  std::string name;  // as the server sent it, every byte kept (an embedded NUL included)
  std::optional<uint64_t> size;
  std::optional<int64_t> mtime;
  std::optional<uint32_t> permissions;  // whole mode word with the file-type bits
  Kind kind = Kind::Unknown;
  bool is_dir() const { return kind == Kind::Directory; }
  bool is_link() const { return kind == Kind::Link; }
  bool is_regular() const { return kind == Kind::Regular; }
};

// SftpError: a failure reported by the SFTP server (status) or of the channel (status -1).
class SftpError : public std::runtime_error {
 public:
  SftpError(int status, const std::string& what);
  int status;    // SSH_FX_* or -1
  int err_no;    // ENOENT, EACCES, or EIO
};

// SftpInterrupted: the call ended because interrupt() was asked; the client is of no further use.
struct SftpInterrupted : std::runtime_error {
  SftpInterrupted() : std::runtime_error("SFTP call interrupted") {}
};

// SftpClient: an SFTP client over a connection. Each call waits for its answers on the caller's
// thread, at most REQUEST_LIMIT per answer; SshError when the connection is gone or the limit passed.
class SftpClient {
 public:
  using Progress = std::function<void(uint64_t moved)>;
  ~SftpClient();
  std::string canonicalize(const std::string& path);
  std::vector<SftpAttrs> listdir(const std::string& path);  // without "." and ".."; lstat attributes
  SftpAttrs stat(const std::string& path);
  SftpAttrs lstat(const std::string& path);
  void mkdir(const std::string& path);  // no mode sent: the server's default applies
  void rmdir(const std::string& path);
  void unlink(const std::string& path);
  void rename(const std::string& from, const std::string& to);
  // replace: renames from over an existing to in one step through the server's posix-rename
  // extension; false, with nothing done, when the server does not offer it.
  bool replace(const std::string& from, const std::string& to);
  void chmod(const std::string& path, uint32_t mode);
  // check_writable: opens the file for writing (never creating or truncating it) and closes it again.
  void check_writable(const std::string& path);
  // get: copies a remote regular file to a local path (created or truncated, mode 0644 when new),
  // reading until the server reports the end of the file. What the opened handle shows to be
  // anything but a regular file (a device, a pipe, a folder) is refused before a byte is read:
  // SftpError, nothing written. The progress callback runs on the caller's thread after every piece
  // written and may throw to stop (the pieces still in flight are collected first).
  void get(const std::string& remote, const std::string& local, const Progress& progress = {});
  // put: copies a local file to a remote path (created or truncated, mode 0644 when new) and confirms
  // it by the remote size; the progress callback gets the bytes the server has confirmed.
  void put(const std::string& local, const std::string& remote, const Progress& progress = {});
  // interrupt: any thread. The call in progress ends at once with SftpInterrupted, without waiting
  // for answers still outstanding (they are dropped when they come); a copy started later does too.
  // Later requests (a cancelled copy's cleanup) wait CLEANUP_LIMIT at most for their answers.
  void interrupt();
  void close();

  struct Impl;

 private:
  friend class SshConnection;
  // learn_limits: the piece sizes of copies, from the server's stated limits when it states them.
  void learn_limits();
  explicit SftpClient(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace qv::term
