// The SFTP client of the SSH layer: an SFTP session over an open SshConnection
// (SshConnection::open_sftp). Every request runs on the connection's I/O thread; a copy keeps many
// pieces in flight there without ever blocking it, so a transfer never starves the connection's
// terminal, and holds a bounded number of bytes whatever the file size.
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
  std::string name;
  std::optional<uint64_t> size;
  std::optional<int64_t> mtime;
  std::optional<uint32_t> permissions;  // whole mode word with the file-type bits
  uint8_t type = 0;                     // SSH_FILEXFER_TYPE_*
  bool is_dir() const;
  bool is_link() const;
};

// SftpError: a failure reported by the SFTP server (status) or of the channel (status -1).
class SftpError : public std::runtime_error {
 public:
  SftpError(int status, const std::string& what);
  int status;    // SSH_FX_* or -1
  int err_no;    // ENOENT, EACCES, or EIO
};

// SftpClient: an SFTP client over a connection; every request runs on the connection's I/O thread.
// One user at a time.
class SftpClient {
 public:
  using Progress = std::function<void(uint64_t moved)>;
  ~SftpClient();
  std::string canonicalize(const std::string& path);
  std::vector<SftpAttrs> listdir(const std::string& path);  // without "." and ".."; lstat attributes
  SftpAttrs stat(const std::string& path);
  SftpAttrs lstat(const std::string& path);
  void mkdir(const std::string& path, uint32_t mode = 0777);
  void rmdir(const std::string& path);
  void unlink(const std::string& path);
  void rename(const std::string& from, const std::string& to);
  // replace: renames from over an existing to in one step through the server's posix-rename
  // extension; false, with nothing done, when the server does not offer it.
  bool replace(const std::string& from, const std::string& to);
  void chmod(const std::string& path, uint32_t mode);
  // check_writable: opens the file for writing (never creating or truncating it) and closes it again.
  void check_writable(const std::string& path);
  // get: copies a remote file to a local path (created or truncated, mode 0644 when new), reading
  // until the server reports the end of the file; the progress callback runs on the caller's thread
  // after every piece written and may throw to stop (the pieces still in flight are collected first).
  void get(const std::string& remote, const std::string& local, const Progress& progress = {});
  // put: copies a local file to a remote path (created or truncated, mode 0644 when new) and confirms
  // it by the remote size; the progress callback gets the bytes the server has confirmed.
  void put(const std::string& local, const std::string& remote, const Progress& progress = {});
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
