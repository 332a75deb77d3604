#include "term/ssh/sftp.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libssh/sftp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>

#include "term/ssh/io.hpp"

namespace qv::term {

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
  std::vector<sftp_dir> dirs;   // directories open on it (I/O thread only)
  bool closed = false;
  // The client's own requests (I/O thread only): reply bytes read and not yet handled (a buffer of
  // RX_ROOM bytes, made on first use), and the next request id. Their ids lie apart from libssh's,
  // whose requests are all answered before ours start.
  std::unique_ptr<char[]> rx;
  size_t rx_len = 0;
  // credit: a lower bound of what libssh holds of the channel's data plus the window it still
  // grants the server; reads asking no more than this make libssh send no window update.
  uint64_t credit = 0;
  uint32_t next_id = 0x40000000;
  // The piece sizes of copies, learnt from the server once (the caller's thread; 0: not yet).
  uint32_t read_len = 0, write_len = 0;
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

// release: frees the client's libssh state on the I/O thread while the session exists: its open
// directories, then its SFTP session. The channel is closed first, which ends the server's side with
// its handles and makes each directory's close fail at once rather than wait for a reply that a lost
// transport never brings. The client is closed from then on.
void release(SshConnection::Impl& c, SftpClient::Impl& si) {
  if (si.sftp) {
    if (!c.lost && ssh_is_connected(c.s)) ssh_channel_close(si.sftp->channel);
    for (sftp_dir d : si.dirs) sftp_closedir(d);
    sftp_free(si.sftp);
  }
  si.dirs.clear();
  si.sftp = nullptr;
  si.closed = true;
  std::erase_if(c.sftp_clients, [&](const auto& p) { return p.get() == &si; });
}

}  // namespace

void SshConnection::Impl::release_sftp() {
  while (!sftp_clients.empty()) {
    auto si = sftp_clients.back();
    release(*this, *si);
  }
}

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
        c.sftp_clients.push_back(si);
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
          if (ssh_is_connected(c.s)) {
            ssh_set_blocking(c.s, 1);
            release(c, *si);
            ssh_set_blocking(c.s, 0);
          } else {
            release(c, *si);
          }
          return true;
        },
        std::chrono::seconds(BLOCKING_STEP_TIMEOUT_S + 5));
  } catch (const SshError&) {
    // The transport is gone: the connection's I/O thread frees the client's state when it ends.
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
  // The directory is the client's (si->dirs) until closed: if the transport drops first, the
  // connection frees it when it ends.
  auto si = impl_;
  sftp_dir dir = sftp_call<sftp_dir>(si, [path, si](SshConnection::Impl& c, sftp_session sf) {
    sftp_dir d = sftp_opendir(sf, path.c_str());
    if (!d) sftp_fail(c, sf, "opendir failed");
    si->dirs.push_back(d);
    return d;
  });
  std::vector<SftpAttrs> out;
  bool done = false;
  std::exception_ptr err;
  while (!done && !err) {
    try {
      auto batch = sftp_call<std::vector<SftpAttrs>>(impl_, [dir, &done](SshConnection::Impl& c, sftp_session sf) {
        std::vector<SftpAttrs> b;
        for (int i = 0; i < 256; ++i) {
          sftp_attributes a = sftp_readdir(sf, dir);
          if (!a) {
            if (!sftp_dir_eof(dir)) sftp_fail(c, sf, "readdir failed");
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
    sftp_call<bool>(si, [dir, si](SshConnection::Impl&, sftp_session) {
      auto it = std::find(si->dirs.begin(), si->dirs.end(), dir);
      if (it != si->dirs.end()) {
        si->dirs.erase(it);
        sftp_closedir(dir);
      }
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

// ---- Copies
//
// libssh 0.10 answers one write before it sends the next and reads through blocking calls, so the
// copies speak SFTP themselves over the client's channel: a copy is one request on the I/O thread
// that keeps many reads or writes in flight, never blocks, and hands pieces to or takes them from
// the caller's thread through a bounded queue. The caller does the local file work and the progress.

namespace {

// The piece size when the server states no limits: every SFTP server takes 32 KiB.
constexpr uint32_t PIECE_DEFAULT = 32 * 1024;
// The largest piece asked for, whatever the server's limits say (OpenSSH's server takes messages
// of up to 256 KiB, a piece plus its header).
constexpr uint32_t PIECE_MAX = 255 * 1024;
// Requests a copy keeps outstanding.
constexpr size_t COPY_REQUESTS = 64;
// Bytes of one copy held anywhere on our side: requested but not yet written to the local file
// (download), or read from the local file but not yet confirmed by the server (upload). The
// copy's memory bound, whatever the file size.
constexpr uint64_t COPY_WINDOW = 4 * 1024 * 1024;
// A copy with requests outstanding and no answer for this long fails.
constexpr auto COPY_STALL = std::chrono::seconds(BLOCKING_STEP_TIMEOUT_S);
// The largest reply we take (the largest piece, its header, and room for a long status text).
constexpr uint32_t REPLY_MAX = 512 * 1024;
// Bytes one step of a copy takes from the session's socket before the I/O thread serves the
// connection's other channels again, so a terminal's echo waits for at most this much of a download.
constexpr size_t STEP_BYTES = 256 * 1024;
// The SSH window the client's channel grants the server (libssh's own is 1.25 MB), wide enough for
// every piece a copy has outstanding, so a download is never held up by window updates. libssh
// sends an update whenever a read asks for more than the credit: reads ask within it, and only once
// it falls below half the window does one read ask for the whole window again, so one update goes
// out per 2 MiB instead of one per SSH packet (each a packet the server must take in too).
constexpr uint32_t RX_WINDOW = 4 * 1024 * 1024;
// The room for reply bytes read and not yet handled: the window, beside the part of a reply that a
// read left unfinished.
constexpr size_t RX_ROOM = RX_WINDOW + REPLY_MAX + 4;

// SFTP version 3 open flags and attribute flags.
constexpr uint32_t FXF_READ = 0x01, FXF_WRITE = 0x02, FXF_CREAT = 0x08, FXF_TRUNC = 0x10;
constexpr uint32_t ATTR_SIZE = 0x01, ATTR_PERMISSIONS = 0x04;

void put_u32(std::string& b, uint32_t v) {
  char c[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  b.append(c, 4);
}
void put_u64(std::string& b, uint64_t v) {
  put_u32(b, uint32_t(v >> 32));
  put_u32(b, uint32_t(v));
}
void put_str(std::string& b, std::string_view s) {
  put_u32(b, uint32_t(s.size()));
  b.append(s);
}
// begin_packet / end_packet: one request, its length filled in at the end.
size_t begin_packet(std::string& b, uint8_t type, uint32_t id) {
  size_t at = b.size();
  put_u32(b, 0);
  b.push_back(char(type));
  put_u32(b, id);
  return at;
}
void end_packet(std::string& b, size_t at) {
  uint32_t n = uint32_t(b.size() - at - 4);
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = char(n >> (24 - 8 * i));
}

[[noreturn]] void malformed() { throw SftpError(-1, "malformed SFTP reply"); }

struct Reader {
  std::string_view s;
  size_t pos = 0;
  uint32_t u32() {
    if (s.size() - pos < 4) malformed();
    auto* p = reinterpret_cast<const unsigned char*>(s.data() + pos);
    pos += 4;
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  }
  uint64_t u64() {
    uint64_t hi = u32();
    return hi << 32 | u32();
  }
  std::string_view str() {
    uint32_t n = u32();
    if (s.size() - pos < n) malformed();
    auto v = s.substr(pos, n);
    pos += n;
    return v;
  }
};

// Reply: one answer of the server; body is what follows the request id.
struct Reply {
  uint8_t type;
  uint32_t id;
  std::string_view body;
};

// status_of: the code of a STATUS reply.
uint32_t status_of(const Reply& r) {
  Reader rd{r.body};
  return rd.u32();
}

// channel_of: the client's channel, for its own requests on the I/O thread.
ssh_channel channel_of(SshConnection::Impl& c, SftpClient::Impl& si) {
  if (si.closed || !si.sftp) throw SshError(SshError::Kind::Closed, "SFTP client closed");
  if (!ssh_is_connected(c.s)) throw SshError(SshError::Kind::Lost, "transport lost");
  return si.sftp->channel;
}

// Outbox: requests serialised and not yet written to the channel; bytes before `sent` are written.
struct Outbox {
  std::string bytes;
  size_t sent = 0;
  size_t pending() const { return bytes.size() - sent; }
};

// send_some: writes what the channel's window takes from the outbox; whether any went.
bool send_some(ssh_channel ch, Outbox& out) {
  bool any = false;
  while (out.pending() > 0) {
    size_t n = std::min<size_t>(out.pending(), ssh_channel_window_size(ch));
    if (n == 0) break;
    int w = ssh_channel_write(ch, out.bytes.data() + out.sent, uint32_t(n));
    if (w < 0) throw SftpError(-1, "SFTP channel write failed");
    if (w == 0) break;
    out.sent += size_t(w);
    any = true;
  }
  // Written bytes go once they are all written, or once they are the larger part.
  if (out.sent == out.bytes.size()) {
    out.bytes.clear();
    out.sent = 0;
  } else if (out.sent > out.bytes.size() / 2) {
    out.bytes.erase(0, out.sent);
    out.sent = 0;
  }
  return any;
}

// take_replies: reads what the channel holds and what the session's socket has ready, about
// STEP_BYTES of the socket at most, and hands every whole reply to on_reply; whether any bytes came.
// libssh takes at most 4 KiB from the socket per call, so a read that completes no SSH packet is
// followed by another as long as the socket gave bytes: the socket is drained in one step rather
// than in one turn of the I/O loop per 4 KiB. A channel that ended fails.
template <class F>
bool take_replies(SshConnection::Impl& c, SftpClient::Impl& si, ssh_channel ch, F&& on_reply) {
  if (!si.rx) si.rx = std::make_unique_for_overwrite<char[]>(RX_ROOM);
  bool got = false;
  const uint64_t start = c.socket_bytes.in_bytes;
  while (c.socket_bytes.in_bytes - start < STEP_BYTES) {
    uint64_t ask = si.credit < RX_WINDOW / 2 ? RX_WINDOW : std::min<uint64_t>(si.credit, RX_ROOM - si.rx_len);
    uint64_t before = c.socket_bytes.in_bytes;
    int n = ssh_channel_read_timeout(ch, si.rx.get() + si.rx_len, uint32_t(ask), 0, 0);
    if (n == SSH_ERROR || (n == 0 && ssh_channel_is_eof(ch))) throw SftpError(-1, "SFTP channel ended");
    if (n <= 0) {
      if (c.socket_bytes.in_bytes == before) break;  // the socket has nothing more now
      continue;
    }
    // A read asking beyond the credit made libssh grant at least what it asked.
    si.credit = std::max(ask, si.credit) - uint64_t(n);
    got = true;
    si.rx_len += size_t(n);
    std::string_view buf(si.rx.get(), si.rx_len);
    size_t pos = 0;
    while (buf.size() - pos >= 4) {
      Reader rd{buf.substr(pos)};
      uint32_t len = rd.u32();
      if (len < 5 || len > REPLY_MAX) malformed();
      if (buf.size() - pos - 4 < len) break;
      std::string_view pkt = buf.substr(pos + 4, len);
      Reader pr{pkt, 1};
      Reply r{uint8_t(pkt[0]), pr.u32(), pkt.substr(5)};
      on_reply(r);
      pos += 4 + len;
    }
    if (pos > 0) {
      std::memmove(si.rx.get(), si.rx.get() + pos, si.rx_len - pos);
      si.rx_len -= pos;
    }
  }
  if (ssh_channel_is_closed(ch)) throw SftpError(-1, "SFTP channel ended");
  return got;
}

// RequestOp: one request of the client's own, answered by one reply, without blocking the I/O
// thread.
struct RequestOp : Op {
  std::shared_ptr<SftpClient::Impl> si;
  Outbox out;
  uint32_t id = 0;
  std::promise<std::pair<uint8_t, std::string>> p;
  std::function<void(std::string&, uint32_t)> build;
  bool built = false;
  bool step(SshConnection::Impl& c) override {
    try {
      ssh_channel ch = channel_of(c, *si);
      if (!built) {
        id = si->next_id++;
        build(out.bytes, id);
        built = true;
      }
      bool moved = send_some(ch, out);
      std::optional<std::pair<uint8_t, std::string>> answer;
      moved |= take_replies(c, *si, ch, [&](const Reply& r) {
        if (r.id != id || answer) malformed();
        answer.emplace(r.type, std::string(r.body));
      });
      if (moved) c.activity = true;
      if (answer) {
        p.set_value(std::move(*answer));
        return true;
      }
      if (Clock::now() >= deadline) throw SshError(SshError::Kind::Timeout, "request timed out");
      return false;
    } catch (...) {
      p.set_exception(std::current_exception());
      return true;
    }
  }
  void fail(std::exception_ptr e) override { p.set_exception(e); }
};

// request: one request through the I/O thread; the reply's type and body.
std::pair<uint8_t, std::string> request(const std::shared_ptr<SftpClient::Impl>& si,
                                        std::function<void(std::string&, uint32_t)> build) {
  auto op = std::make_unique<RequestOp>();
  op->si = si;
  op->build = std::move(build);
  op->deadline = Clock::now() + COPY_STALL;
  auto fut = op->p.get_future();
  si->conn->post(std::move(op));
  return fut.get();
}

// expect_ok: a STATUS reply of success; any other answer fails with the server's code.
void expect_ok(const std::pair<uint8_t, std::string>& r, const char* what) {
  if (r.first != SSH_FXP_STATUS) malformed();
  uint32_t st = status_of({r.first, 0, r.second});
  if (st != SSH_FX_OK) throw SftpError(st == SSH_FX_EOF ? -1 : int(st), what);
}

std::string open_handle(const std::shared_ptr<SftpClient::Impl>& si, const std::string& path, uint32_t flags,
                        std::optional<uint32_t> mode) {
  auto r = request(si, [&](std::string& b, uint32_t id) {
    size_t at = begin_packet(b, SSH_FXP_OPEN, id);
    put_str(b, path);
    put_u32(b, flags);
    put_u32(b, mode ? ATTR_PERMISSIONS : 0);
    if (mode) put_u32(b, *mode);
    end_packet(b, at);
  });
  if (r.first == SSH_FXP_HANDLE) {
    Reader rd{r.second};
    return std::string(rd.str());
  }
  expect_ok(r, "open failed");
  malformed();
}

void close_handle(const std::shared_ptr<SftpClient::Impl>& si, const std::string& handle) {
  expect_ok(request(si,
                    [&](std::string& b, uint32_t id) {
                      size_t at = begin_packet(b, SSH_FXP_CLOSE, id);
                      put_str(b, handle);
                      end_packet(b, at);
                    }),
            "close failed");
}

void close_quietly(const std::shared_ptr<SftpClient::Impl>& si, const std::string& handle) {
  try {
    close_handle(si, handle);
  } catch (...) {
  }
}

// Piece: bytes of the file at an offset.
struct Piece {
  uint64_t offset;
  std::string data;
};

// Pipe: what a copy on the I/O thread and its caller share.
struct Pipe {
  std::mutex m;
  std::condition_variable cv;
  std::deque<Piece> pieces;  // download: received, to be written; upload: read, to be sent
  uint64_t held = 0;         // bytes counted against COPY_WINDOW
  uint64_t confirmed = 0;    // upload: bytes the server confirmed
  bool input_done = false;   // upload: the local file has been read whole
  bool stop = false;         // the caller gives up: no new requests, answers collected
  bool finished = false;     // the copy is over and nothing is outstanding
  std::exception_ptr error;
  // Buffers of pieces already written (download) or sent (upload), kept for the next pieces: a
  // fresh piece-sized allocation per piece costs more than its copy, since freeing it hands its
  // pages back to the system and the next one faults them in again. At most spare_max are kept.
  std::vector<std::string> spare;
  size_t spare_max = 0;

  // take_buffer_locked / give_buffer_locked: a kept buffer (or an empty one) and its return. Under m.
  std::string take_buffer_locked() {
    if (spare.empty()) return {};
    std::string b = std::move(spare.back());
    spare.pop_back();
    return b;
  }
  void give_buffer_locked(std::string&& b) {
    if (spare.size() < spare_max) spare.push_back(std::move(b));
  }
};

// CopyOp: one file's pieces moved with up to COPY_REQUESTS requests outstanding.
struct CopyOp : Op {
  struct Range {
    uint64_t offset;
    uint32_t len;
  };
  std::shared_ptr<SftpClient::Impl> si;
  std::shared_ptr<Pipe> pipe;
  std::string handle;
  bool download = true;
  uint32_t piece = PIECE_DEFAULT;
  Outbox out;
  std::map<uint32_t, Range> outstanding;
  std::deque<Range> retry;             // download: the rest of pieces that came back short
  uint64_t next_offset = 0;            // download: the next piece to ask for
  uint64_t eof_at = UINT64_MAX;        // download: where the server said the file ends
  std::exception_ptr error;
  Clock::time_point last_answer = Clock::now();

  void settle(std::exception_ptr e) {
    std::lock_guard lk(pipe->m);
    pipe->finished = true;
    if (!pipe->error) pipe->error = e;
    pipe->cv.notify_all();
  }
  void fail(std::exception_ptr e) override { settle(e); }

  void on_reply(const Reply& r) {
    auto it = outstanding.find(r.id);
    if (it == outstanding.end()) malformed();
    Range range = it->second;
    outstanding.erase(it);
    last_answer = Clock::now();
    if (error) return;  // collecting the answers of a failed copy
    if (download) {
      if (r.type == SSH_FXP_DATA) {
        Reader rd{r.body};
        std::string_view data = rd.str();
        if (data.size() > range.len) malformed();
        if (data.empty()) {
          eof_at = std::min(eof_at, range.offset);
          std::lock_guard lk(pipe->m);
          pipe->held -= range.len;
          return;
        }
        uint32_t rest = range.len - uint32_t(data.size());
        if (rest > 0) retry.push_back({range.offset + data.size(), rest});
        std::string buf;
        {
          std::lock_guard lk(pipe->m);
          buf = pipe->take_buffer_locked();
        }
        buf.assign(data);
        std::lock_guard lk(pipe->m);
        pipe->held -= rest;
        pipe->pieces.push_back({range.offset, std::move(buf)});
        pipe->cv.notify_all();
        return;
      }
      if (r.type != SSH_FXP_STATUS) malformed();
      uint32_t st = status_of(r);
      if (st == SSH_FX_EOF) {
        eof_at = std::min(eof_at, range.offset);
        std::lock_guard lk(pipe->m);
        pipe->held -= range.len;
        return;
      }
      error = std::make_exception_ptr(SftpError(int(st), "read failed"));
      return;
    }
    if (r.type != SSH_FXP_STATUS) malformed();
    uint32_t st = status_of(r);
    if (st != SSH_FX_OK) {
      error = std::make_exception_ptr(SftpError(st == SSH_FX_EOF ? -1 : int(st), "write failed"));
      return;
    }
    std::lock_guard lk(pipe->m);
    pipe->held -= range.len;
    pipe->confirmed += range.len;
    pipe->cv.notify_all();
  }

  // issue: new requests while the window and the count allow.
  void issue(bool stopping) {
    if (stopping || error) return;
    while (outstanding.size() < COPY_REQUESTS && out.pending() < CHUNK) {
      uint32_t id;
      if (download) {
        while (!retry.empty() && retry.front().offset >= eof_at) retry.pop_front();
        Range range;
        if (!retry.empty()) {
          range = retry.front();
        } else if (next_offset < eof_at) {
          range = {next_offset, piece};
        } else {
          return;
        }
        {
          std::lock_guard lk(pipe->m);
          if (pipe->held + range.len > COPY_WINDOW) return;
          pipe->held += range.len;
        }
        if (!retry.empty()) retry.pop_front();
        else next_offset += range.len;
        id = si->next_id++;
        std::string& b = out.bytes;
        size_t at = begin_packet(b, SSH_FXP_READ, id);
        put_str(b, handle);
        put_u64(b, range.offset);
        put_u32(b, range.len);
        end_packet(b, at);
        outstanding[id] = range;
      } else {
        Piece p;
        {
          std::lock_guard lk(pipe->m);
          if (pipe->pieces.empty()) return;
          p = std::move(pipe->pieces.front());
          pipe->pieces.pop_front();
        }
        id = si->next_id++;
        std::string& b = out.bytes;
        size_t at = begin_packet(b, SSH_FXP_WRITE, id);
        put_str(b, handle);
        put_u64(b, p.offset);
        put_str(b, p.data);
        end_packet(b, at);
        outstanding[id] = {p.offset, uint32_t(p.data.size())};
        std::lock_guard lk(pipe->m);
        pipe->give_buffer_locked(std::move(p.data));
      }
    }
  }

  bool done(bool stopping) {
    if (!outstanding.empty()) return false;
    if (error || stopping) return true;
    if (download) return next_offset >= eof_at && retry.empty();
    std::lock_guard lk(pipe->m);
    return pipe->input_done && pipe->pieces.empty();
  }

  bool step(SshConnection::Impl& c) override {
    try {
      ssh_channel ch = channel_of(c, *si);
      bool stopping;
      {
        std::lock_guard lk(pipe->m);
        stopping = pipe->stop;
      }
      bool moved = take_replies(c, *si, ch, [this](const Reply& r) { on_reply(r); });
      issue(stopping);
      moved |= send_some(ch, out);
      if (moved) c.activity = true;
      if (done(stopping)) {
        settle(error);
        return true;
      }
      if (!outstanding.empty() && Clock::now() - last_answer >= COPY_STALL)
        throw SshError(SshError::Kind::Timeout, "request timed out");
      deadline = outstanding.empty() ? Clock::time_point::max() : last_answer + COPY_STALL;
      return false;
    } catch (...) {
      settle(std::current_exception());
      return true;
    }
  }
};

std::shared_ptr<Pipe> start_copy(const std::shared_ptr<SftpClient::Impl>& si, const std::string& handle,
                                 bool download, uint32_t piece) {
  auto pipe = std::make_shared<Pipe>();
  pipe->spare_max = size_t(COPY_WINDOW / piece) + 1;
  auto op = std::make_unique<CopyOp>();
  op->si = si;
  op->pipe = pipe;
  op->handle = handle;
  op->download = download;
  op->piece = piece;
  si->conn->post(std::move(op));
  return pipe;
}

// stop_copy: asks the copy to end and waits until nothing of it is outstanding.
void stop_copy(const std::shared_ptr<SftpClient::Impl>& si, Pipe& pipe) {
  {
    std::lock_guard lk(pipe.m);
    pipe.stop = true;
  }
  si->conn->wake();
  std::unique_lock lk(pipe.m);
  pipe.cv.wait(lk, [&] { return pipe.finished; });
}

struct LocalFd {
  int fd = -1;
  ~LocalFd() {
    if (fd >= 0) ::close(fd);
  }
};

void write_at(int fd, std::string_view data, uint64_t offset) {
  while (!data.empty()) {
    ssize_t w = ::pwrite(fd, data.data(), data.size(), off_t(offset));
    if (w < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "write local file");
    }
    data.remove_prefix(size_t(w));
    offset += uint64_t(w);
  }
}

}  // namespace

void SftpClient::learn_limits() {
  if (impl_->read_len) return;
  impl_->read_len = impl_->write_len = PIECE_DEFAULT;
  bool offered = sftp_call<bool>(impl_, [](SshConnection::Impl&, sftp_session sf) {
    return sftp_extension_supported(sf, "limits@openssh.com", "1") == 1;
  });
  if (!offered) return;
  auto r = request(impl_, [](std::string& b, uint32_t id) {
    size_t at = begin_packet(b, SSH_FXP_EXTENDED, id);
    put_str(b, "limits@openssh.com");
    end_packet(b, at);
  });
  if (r.first != SSH_FXP_EXTENDED_REPLY) return;
  Reader rd{r.second};
  rd.u64();  // the largest packet
  uint64_t rmax = rd.u64(), wmax = rd.u64();
  auto pick = [](uint64_t limit) { return limit == 0 ? PIECE_DEFAULT : uint32_t(std::clamp<uint64_t>(limit, 1, PIECE_MAX)); };
  impl_->read_len = pick(rmax);
  impl_->write_len = pick(wmax);
}

bool SftpClient::replace(const std::string& from, const std::string& to) {
  bool offered = sftp_call<bool>(impl_, [](SshConnection::Impl&, sftp_session sf) {
    return sftp_extension_supported(sf, "posix-rename@openssh.com", "1") == 1;
  });
  if (!offered) return false;
  expect_ok(request(impl_,
                    [&](std::string& b, uint32_t id) {
                      size_t at = begin_packet(b, SSH_FXP_EXTENDED, id);
                      put_str(b, "posix-rename@openssh.com");
                      put_str(b, from);
                      put_str(b, to);
                      end_packet(b, at);
                    }),
            "rename failed");
  return true;
}

void SftpClient::get(const std::string& remote, const std::string& local, const Progress& progress) {
  learn_limits();
  std::string handle = open_handle(impl_, remote, FXF_READ, std::nullopt);
  LocalFd out;
  out.fd = ::open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out.fd < 0) {
    int e = errno;
    close_quietly(impl_, handle);
    throw std::system_error(e, std::generic_category(), "open local file");
  }
  auto pipe = start_copy(impl_, handle, true, impl_->read_len);
  uint64_t moved = 0;
  try {
    for (;;) {
      Piece p;
      {
        std::unique_lock lk(pipe->m);
        pipe->cv.wait(lk, [&] { return !pipe->pieces.empty() || pipe->finished; });
        if (pipe->pieces.empty()) {
          if (pipe->error) std::rethrow_exception(pipe->error);
          break;
        }
        p = std::move(pipe->pieces.front());
        pipe->pieces.pop_front();
      }
      write_at(out.fd, p.data, p.offset);
      size_t written = p.data.size();
      {
        std::lock_guard lk(pipe->m);
        pipe->held -= written;
        pipe->give_buffer_locked(std::move(p.data));
      }
      impl_->conn->wake();
      moved += written;
      if (progress) progress(moved);
    }
  } catch (...) {
    stop_copy(impl_, *pipe);
    close_quietly(impl_, handle);
    throw;
  }
  close_quietly(impl_, handle);
}

void SftpClient::put(const std::string& local, const std::string& remote, const Progress& progress) {
  LocalFd in;
  in.fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) throw std::system_error(errno, std::generic_category(), "open local file");
  learn_limits();
  std::string handle = open_handle(impl_, remote, FXF_WRITE | FXF_CREAT | FXF_TRUNC, 0644);
  auto pipe = start_copy(impl_, handle, false, impl_->write_len);
  uint64_t offset = 0, reported = 0;
  bool read_all = false;
  try {
    for (;;) {
      uint64_t confirmed;
      bool room;
      {
        std::unique_lock lk(pipe->m);
        auto has_room = [&] { return !read_all && pipe->held + impl_->write_len <= COPY_WINDOW; };
        pipe->cv.wait(lk, [&] { return pipe->finished || pipe->confirmed != reported || has_room(); });
        if (pipe->finished && pipe->error) std::rethrow_exception(pipe->error);
        confirmed = pipe->confirmed;
        room = !pipe->finished && has_room();
        if (pipe->finished && confirmed == reported) break;
      }
      if (confirmed != reported) {
        reported = confirmed;
        if (progress) progress(confirmed);
      }
      if (!room) continue;
      Piece p{offset, {}};
      {
        std::lock_guard lk(pipe->m);
        p.data = pipe->take_buffer_locked();
      }
      p.data.resize(impl_->write_len);
      ssize_t n;
      do n = ::read(in.fd, p.data.data(), p.data.size());
      while (n < 0 && errno == EINTR);
      if (n < 0) throw std::system_error(errno, std::generic_category(), "read local file");
      {
        std::lock_guard lk(pipe->m);
        if (n == 0) {
          read_all = true;
          pipe->input_done = true;
        } else {
          p.data.resize(size_t(n));
          offset += uint64_t(n);
          pipe->held += uint64_t(n);
          pipe->pieces.push_back(std::move(p));
        }
      }
      impl_->conn->wake();
    }
  } catch (...) {
    stop_copy(impl_, *pipe);
    close_quietly(impl_, handle);
    throw;
  }
  close_handle(impl_, handle);
  struct ::stat lst{};
  if (::fstat(in.fd, &lst) != 0) throw std::system_error(errno, std::generic_category(), "stat local file");
  auto r = request(impl_, [&](std::string& b, uint32_t id) {
    size_t at = begin_packet(b, SSH_FXP_STAT, id);
    put_str(b, remote);
    end_packet(b, at);
  });
  if (r.first != SSH_FXP_ATTRS) expect_ok(r, "stat failed");
  Reader rd{r.second};
  uint32_t flags = r.first == SSH_FXP_ATTRS ? rd.u32() : 0;
  if (!(flags & ATTR_SIZE) || rd.u64() != uint64_t(lst.st_size)) throw SftpError(-1, "remote size differs after upload");
}

}  // namespace qv::term
