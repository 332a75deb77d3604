#include "term/ssh/sftp.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>

#include "term/ssh/io.hpp"

namespace qv::term {

namespace {

// SFTP version 3, the version every server speaks: message types, status codes and flags.
constexpr uint32_t SFTP_VERSION = 3;
constexpr uint8_t FXP_INIT = 1, FXP_VERSION = 2, FXP_OPEN = 3, FXP_CLOSE = 4, FXP_READ = 5, FXP_WRITE = 6,
                  FXP_LSTAT = 7, FXP_FSTAT = 8, FXP_SETSTAT = 9, FXP_OPENDIR = 11, FXP_READDIR = 12,
                  FXP_REMOVE = 13, FXP_MKDIR = 14, FXP_RMDIR = 15, FXP_REALPATH = 16, FXP_STAT = 17,
                  FXP_RENAME = 18, FXP_STATUS = 101, FXP_HANDLE = 102, FXP_DATA = 103, FXP_NAME = 104,
                  FXP_ATTRS = 105, FXP_EXTENDED = 200, FXP_EXTENDED_REPLY = 201;
constexpr uint32_t FX_OK = 0, FX_EOF = 1, FX_NO_SUCH_FILE = 2, FX_PERMISSION_DENIED = 3, FX_NO_SUCH_PATH = 10;
constexpr uint32_t FXF_READ = 0x01, FXF_WRITE = 0x02, FXF_CREAT = 0x08, FXF_TRUNC = 0x10;
constexpr uint32_t ATTR_SIZE = 0x01, ATTR_UIDGID = 0x02, ATTR_PERMISSIONS = 0x04, ATTR_ACMODTIME = 0x08,
                   ATTR_EXTENDED = 0x80000000;

// A request whose answer has not come within this fails; a copy fails when none of its requests
// has been answered for this long. Generous: a busy server may take long over one large folder.
constexpr auto REQUEST_LIMIT = std::chrono::seconds(60);
// A request made after interrupt() (the cleanup of a cancelled copy: closing its handle, removing a
// temporary file) waits at most this long for its answer: long enough for a server that answers, short
// enough that one that stopped answering does not hold the cancelled transfer.
constexpr auto CLEANUP_LIMIT = std::chrono::seconds(2);

// The piece size when the server states no limits: every SFTP server takes 32 KiB.
constexpr uint32_t PIECE_DEFAULT = 32 * 1024;
// The largest piece asked for, whatever the server's limits say (OpenSSH's server takes messages
// of up to 256 KiB, a piece plus its header).
constexpr uint32_t PIECE_MAX = 255 * 1024;
// Requests a copy keeps outstanding, as many as OpenSSH's sftp keeps. Their bytes (up to 16 MiB of
// the largest pieces) wait in the server and on the wire, not in our memory, and cover the time a
// piece takes to go round (the server's file access, both ends' scheduling), which a busy machine
// stretches to tens of milliseconds.
constexpr size_t COPY_REQUESTS = 64;
// Bytes of one copy held in our memory: received and not yet written to the local file
// (download), or read from the local file and not yet handed to the channel (upload). The copy's
// memory bound, whatever the file size, beside the channel's window (RX_WINDOW) that libssh may
// buffer while a download waits for its local writes.
constexpr uint64_t COPY_WINDOW = 4 * 1024 * 1024;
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
  bool at_end() const { return pos >= s.size(); }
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

SftpAttrs::Kind kind_of(uint32_t mode) {
  switch (mode & S_IFMT) {
    case 0: return SftpAttrs::Kind::Unknown;
    case S_IFREG: return SftpAttrs::Kind::Regular;
    case S_IFDIR: return SftpAttrs::Kind::Directory;
    case S_IFLNK: return SftpAttrs::Kind::Link;
    default: return SftpAttrs::Kind::Special;
  }
}

// read_attrs: one attribute block of SFTP version 3.
SftpAttrs read_attrs(Reader& rd) {
  SftpAttrs a;
  uint32_t flags = rd.u32();
  if (flags & ATTR_SIZE) a.size = rd.u64();
  if (flags & ATTR_UIDGID) {
    rd.u32();
    rd.u32();
  }
  if (flags & ATTR_PERMISSIONS) {
    a.permissions = rd.u32();
    a.kind = kind_of(*a.permissions);
  }
  if (flags & ATTR_ACMODTIME) {
    rd.u32();
    a.mtime = int64_t(rd.u32());
  }
  if (flags & ATTR_EXTENDED) {
    for (uint32_t n = rd.u32(); n > 0; --n) {
      rd.str();
      rd.str();
    }
  }
  return a;
}

// Reply: one answer of the server; body is what follows the request id (for VERSION: what follows
// the version, which stands in the id's place).
struct Reply {
  uint8_t type;
  uint32_t id;
  std::string_view body;
};

// status_of: the code of a STATUS reply.
uint32_t status_of(std::string_view body) {
  Reader rd{body};
  return rd.u32();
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

// ReplySink: what awaits the answer to one request (I/O thread).
struct ReplySink {
  virtual ~ReplySink() = default;
  virtual void on_reply(const Reply& r) = 0;
};

}  // namespace

SftpError::SftpError(int status, const std::string& what) : std::runtime_error(what), status(status) {
  err_no = status == int(FX_NO_SUCH_FILE) || status == int(FX_NO_SUCH_PATH) ? ENOENT
           : status == int(FX_PERMISSION_DENIED)                            ? EACCES
                                                                            : EIO;
}

struct SftpClient::Impl {
  std::shared_ptr<SshConnection::Impl> conn;
  // The caller's waits (answers, a copy's pieces) and interrupt() meet here; the I/O thread settles
  // answers and moves pieces under m.
  std::mutex m;
  std::condition_variable cv;
  bool interrupted = false;  // under m
  std::atomic<bool> closed{false};
  // I/O thread only: the channel, requests serialised and not yet written, the sinks of requests
  // not yet answered by id (a null sink drops its answer), reply bytes read and not yet handled (a
  // buffer of RX_ROOM bytes, made on first use), and the next request id.
  ssh_channel ch = nullptr;
  Outbox out;
  std::map<uint32_t, std::shared_ptr<ReplySink>> waiting;
  std::shared_ptr<ReplySink> version_sink;
  std::unique_ptr<char[]> rx;
  size_t rx_len = 0;
  // hold_replies: a download holds COPY_WINDOW bytes not yet written locally; nothing is read from
  // the channel until its writes catch up.
  bool hold_replies = false;
  // credit: a lower bound of what libssh holds of the channel's data plus the window it still
  // grants the server; reads asking no more than this make libssh send no window update.
  uint64_t credit = 0;
  uint32_t next_id = 1;
  // What the server offers, from its VERSION answer (set before the client is handed out).
  bool posix_rename = false, limits = false;
  // The piece sizes of copies, learnt from the server once (the caller's thread; 0: not yet).
  uint32_t read_len = 0, write_len = 0;
};

namespace {

// channel_of: the client's channel, for its requests on the I/O thread.
ssh_channel channel_of(SshConnection::Impl& c, SftpClient::Impl& si) {
  if (si.closed || !si.ch) throw SshError(SshError::Kind::Closed, "SFTP client closed");
  if (!ssh_is_connected(c.s)) throw SshError(SshError::Kind::Lost, "transport lost");
  return si.ch;
}

// take_replies: reads what the channel holds and what the session's socket has ready, about
// STEP_BYTES of the socket at most, and hands every whole reply to on_reply; whether any bytes came.
// libssh takes at most 4 KiB from the socket per call, so a read that completes no SSH packet is
// followed by another as long as the socket gave bytes: the socket is drained in one step rather
// than in one turn of the I/O loop per 4 KiB. A channel that ended fails. Nothing is read while the
// client holds its replies.
template <class F>
bool take_replies(SshConnection::Impl& c, SftpClient::Impl& si, ssh_channel ch, F&& on_reply) {
  if (si.hold_replies) return false;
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

// dispatch: one reply to the sink of its request.
void dispatch(SftpClient::Impl& si, const Reply& r) {
  if (r.type == FXP_VERSION) {
    if (!si.version_sink) malformed();
    auto sink = std::move(si.version_sink);
    sink->on_reply(r);
    return;
  }
  auto it = si.waiting.find(r.id);
  if (it == si.waiting.end()) malformed();
  auto sink = std::move(it->second);
  si.waiting.erase(it);
  if (sink) sink->on_reply(r);
}

// pump: writes what the channel takes of the client's requests and hands every reply that came to
// its sink; whatever moved, the I/O loop goes round again before it waits.
void pump(SshConnection::Impl& c, SftpClient::Impl& si) {
  ssh_channel ch = channel_of(c, si);
  bool moved = send_some(ch, si.out);
  moved |= take_replies(c, si, ch, [&](const Reply& r) { dispatch(si, r); });
  moved |= send_some(ch, si.out);
  if (moved) c.activity = true;
}

// Answer: the answer to one request, or its failure, handed to the waiting caller.
struct Answer : ReplySink {
  explicit Answer(SftpClient::Impl* si) : si(si) {}
  SftpClient::Impl* si;  // outlives the answer's delivery: the client holds the sink until then
  // Under si->m:
  bool done = false;
  uint8_t type = 0;
  std::string body;
  std::exception_ptr error;
  void on_reply(const Reply& r) override {
    std::lock_guard lk(si->m);
    if (done) return;
    done = true;
    type = r.type;
    body.assign(r.body);
    si->cv.notify_all();
  }
  void settle(std::exception_ptr e) {
    std::lock_guard lk(si->m);
    if (done) return;
    done = true;
    error = e;
    si->cv.notify_all();
  }
};

bool interrupted(SftpClient::Impl& si) {
  std::lock_guard lk(si.m);
  return si.interrupted;
}

// RequestOp: one request on the I/O thread, stepped until its answer came (or the caller was
// interrupted, or the limit passed). A detached request is only sent: its answer is dropped. A late
// request, made after the interruption, is not ended by it.
struct RequestOp : Op {
  std::shared_ptr<SftpClient::Impl> si;
  std::shared_ptr<Answer> answer;
  std::function<void(std::string&, uint32_t)> build;
  bool detached = false;
  bool late = false;
  bool sent = false;
  bool step(SshConnection::Impl& c) override {
    try {
      if (!sent) {
        channel_of(c, *si);
        uint32_t id = si->next_id++;
        build(si->out.bytes, id);
        si->waiting[id] = detached ? nullptr : answer;
        sent = true;
      }
      pump(c, *si);
      if (detached || (!late && interrupted(*si))) return true;
      {
        std::lock_guard lk(si->m);
        if (answer->done) return true;
      }
      if (Clock::now() >= deadline) throw SshError(SshError::Kind::Timeout, "request timed out");
      return false;
    } catch (...) {
      answer->settle(std::current_exception());
      return true;
    }
  }
  void fail(std::exception_ptr e) override { answer->settle(e); }
};

using Build = std::function<void(std::string&, uint32_t)>;
using Answered = std::pair<uint8_t, std::string>;

// await: the answer, once it came; SftpInterrupted at once when the client is interrupted (unless
// the request is a late one).
Answered await(SftpClient::Impl& si, Answer& a, bool late = false) {
  std::unique_lock lk(si.m);
  si.cv.wait(lk, [&] { return a.done || (!late && si.interrupted); });
  if (!a.done) throw SftpInterrupted();
  if (a.error) std::rethrow_exception(a.error);
  return {a.type, std::move(a.body)};
}

// request: one request through the I/O thread; the answer's type and body.
Answered request(const std::shared_ptr<SftpClient::Impl>& si, Build build) {
  bool late = interrupted(*si);
  auto op = std::make_unique<RequestOp>();
  op->si = si;
  op->build = std::move(build);
  op->answer = std::make_shared<Answer>(si.get());
  op->late = late;
  op->deadline = Clock::now() + (late ? CLEANUP_LIMIT : REQUEST_LIMIT);
  auto answer = op->answer;
  si->conn->post(std::move(op));
  return await(*si, *answer, late);
}

// send_detached: a request whose answer nobody waits for.
void send_detached(const std::shared_ptr<SftpClient::Impl>& si, Build build) {
  auto op = std::make_unique<RequestOp>();
  op->si = si;
  op->build = std::move(build);
  op->answer = std::make_shared<Answer>(si.get());
  op->detached = true;
  si->conn->post(std::move(op));
}

// path_request: a request that names one path and nothing else.
Answered path_request(const std::shared_ptr<SftpClient::Impl>& si, uint8_t type, const std::string& path) {
  return request(si, [&](std::string& b, uint32_t id) {
    size_t at = begin_packet(b, type, id);
    put_str(b, path);
    end_packet(b, at);
  });
}

Answered handle_request(const std::shared_ptr<SftpClient::Impl>& si, uint8_t type, const std::string& handle) {
  return path_request(si, type, handle);
}

// expect_ok: a STATUS answer of success; any other answer fails with the server's code.
void expect_ok(const Answered& r, const char* what) {
  if (r.first != FXP_STATUS) malformed();
  uint32_t st = status_of(r.second);
  if (st != FX_OK) throw SftpError(st == FX_EOF ? -1 : int(st), what);
}

SftpAttrs expect_attrs(const Answered& r, const char* what, const std::string& name) {
  if (r.first == FXP_ATTRS) {
    Reader rd{r.second};
    SftpAttrs a = read_attrs(rd);
    a.name = name;
    return a;
  }
  expect_ok(r, what);
  malformed();
}

std::string expect_handle(const Answered& r, const char* what) {
  if (r.first == FXP_HANDLE) {
    Reader rd{r.second};
    return std::string(rd.str());
  }
  expect_ok(r, what);
  malformed();
}

std::string open_handle(const std::shared_ptr<SftpClient::Impl>& si, const std::string& path, uint32_t flags,
                        std::optional<uint32_t> mode) {
  return expect_handle(request(si,
                               [&](std::string& b, uint32_t id) {
                                 size_t at = begin_packet(b, FXP_OPEN, id);
                                 put_str(b, path);
                                 put_u32(b, flags);
                                 put_u32(b, mode ? ATTR_PERMISSIONS : 0);
                                 if (mode) put_u32(b, *mode);
                                 end_packet(b, at);
                               }),
                       "open failed");
}

void close_handle(const std::shared_ptr<SftpClient::Impl>& si, const std::string& handle) {
  expect_ok(handle_request(si, FXP_CLOSE, handle), "close failed");
}

// close_quietly: the handle's close is sent and not waited for (after a failure, or to an
// interrupted client, whose server may never answer).
void close_quietly(const std::shared_ptr<SftpClient::Impl>& si, const std::string& handle) {
  send_detached(si, [handle](std::string& b, uint32_t id) {
    size_t at = begin_packet(b, FXP_CLOSE, id);
    put_str(b, handle);
    end_packet(b, at);
  });
}

// release: frees the client's channel on the I/O thread while the session exists. Closing it ends
// the server's side with its handles. The client is closed from then on.
void release(SshConnection::Impl& c, SftpClient::Impl& si) {
  if (si.ch) {
    if (!c.lost && ssh_is_connected(c.s)) ssh_channel_close(si.ch);
    ssh_channel_free(si.ch);
    si.ch = nullptr;
  }
  si.waiting.clear();
  si.version_sink.reset();
  si.out = {};
  si.closed = true;
  std::erase_if(c.sftp_clients, [&](const auto& p) { return p.get() == &si; });
}

// OpenOp: the client's channel opened, the subsystem asked for and the version agreed, in steps.
struct OpenOp : Op {
  std::shared_ptr<SftpClient::Impl> si;
  std::shared_ptr<Answer> answer;  // the server's VERSION
  ssh_channel ch = nullptr;        // until the client owns it
  int stage = 0;
  bool step(SshConnection::Impl& c) override {
    try {
      if (stage == 0) {
        ch = ssh_channel_new(c.s);
        if (!ch) throw SshError(SshError::Kind::Protocol, "cannot create channel");
        stage = 1;
      }
      if (stage == 1) {
        int rc = ssh_channel_open_session(ch);
        if (rc == SSH_AGAIN) return timed_out();
        if (rc != SSH_OK) {
          if (!ssh_is_connected(c.s)) throw SshError(SshError::Kind::Lost, "transport lost");
          throw SshError(SshError::Kind::ChannelOpen, "SFTP channel refused");
        }
        stage = 2;
      }
      if (stage == 2) {
        int rc = ssh_channel_request_subsystem(ch, "sftp");
        if (rc == SSH_AGAIN) return timed_out();
        if (rc != SSH_OK) throw SshError(SshError::Kind::Request, "SFTP subsystem refused");
        si->ch = ch;
        ch = nullptr;
        c.sftp_clients.push_back(si);
        std::string& b = si->out.bytes;
        put_u32(b, 5);
        b.push_back(char(FXP_INIT));
        put_u32(b, SFTP_VERSION);
        si->version_sink = answer;
        stage = 3;
      }
      pump(c, *si);
      {
        std::lock_guard lk(si->m);
        if (answer->done) return true;
      }
      return timed_out();
    } catch (...) {
      answer->settle(std::current_exception());
      return true;
    }
  }
  bool timed_out() {
    if (Clock::now() >= deadline) throw SshError(SshError::Kind::Timeout, "SFTP open timed out");
    return false;
  }
  void fail(std::exception_ptr e) override { answer->settle(e); }
  void end(SshConnection::Impl& c) override {
    if (ch) {
      if (stage >= 2 && !c.lost && ssh_is_connected(c.s)) ssh_channel_close(ch);
      ssh_channel_free(ch);
      ch = nullptr;
    }
    bool failed;
    {
      std::lock_guard lk(si->m);
      failed = !answer->done || answer->error;
    }
    if (failed && si->ch) release(c, *si);
  }
};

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
  auto op = std::make_unique<OpenOp>();
  op->si = si;
  op->answer = std::make_shared<Answer>(si.get());
  op->deadline = Clock::now() + timeout;
  auto answer = op->answer;
  impl_->post(std::move(op));
  Answered version = await(*si, *answer);
  Reader rd{version.second};
  while (!rd.at_end()) {
    std::string_view name = rd.str(), data = rd.str();
    if (name == "posix-rename@openssh.com" && data == "1") si->posix_rename = true;
    if (name == "limits@openssh.com" && data == "1") si->limits = true;
  }
  return std::shared_ptr<SftpClient>(new SftpClient(si));
}

SftpClient::SftpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

SftpClient::~SftpClient() {
  try {
    close();
  } catch (...) {
  }
}

void SftpClient::interrupt() {
  {
    std::lock_guard lk(impl_->m);
    impl_->interrupted = true;
    impl_->cv.notify_all();
  }
  impl_->conn->wake();
}

void SftpClient::close() {
  if (!impl_ || impl_->closed) return;
  auto si = impl_;
  try {
    call_io<bool>(
        si->conn,
        [si](SshConnection::Impl& c) -> std::optional<bool> {
          release(c, *si);
          return true;
        },
        REQUEST_LIMIT);
  } catch (const SshError&) {
    // The transport is gone: the connection's I/O thread frees the client's channel when it ends.
    si->closed = true;
  }
}

std::string SftpClient::canonicalize(const std::string& path) {
  auto r = path_request(impl_, FXP_REALPATH, path);
  if (r.first != FXP_NAME) {
    expect_ok(r, "canonicalize failed");
    malformed();
  }
  Reader rd{r.second};
  if (rd.u32() < 1) malformed();
  return std::string(rd.str());
}

std::vector<SftpAttrs> SftpClient::listdir(const std::string& path) {
  // Opening, each batch of entries and closing are separate requests: while the server takes its
  // time over one of them, the connection's other channels go on.
  std::string handle = expect_handle(path_request(impl_, FXP_OPENDIR, path), "opendir failed");
  std::vector<SftpAttrs> out;
  try {
    for (;;) {
      auto r = handle_request(impl_, FXP_READDIR, handle);
      if (r.first == FXP_STATUS) {
        if (status_of(r.second) == FX_EOF) break;
        expect_ok(r, "readdir failed");
        malformed();
      }
      if (r.first != FXP_NAME) malformed();
      Reader rd{r.second};
      for (uint32_t n = rd.u32(); n > 0; --n) {
        std::string name(rd.str());
        rd.str();  // the long form, for people
        SftpAttrs a = read_attrs(rd);
        if (name == "." || name == "..") continue;
        a.name = std::move(name);
        out.push_back(std::move(a));
      }
    }
  } catch (...) {
    close_quietly(impl_, handle);
    throw;
  }
  close_handle(impl_, handle);
  return out;
}

SftpAttrs SftpClient::stat(const std::string& path) {
  return expect_attrs(path_request(impl_, FXP_STAT, path), "stat failed", path);
}

SftpAttrs SftpClient::lstat(const std::string& path) {
  return expect_attrs(path_request(impl_, FXP_LSTAT, path), "lstat failed", path);
}

void SftpClient::mkdir(const std::string& path) {
  expect_ok(request(impl_,
                    [&](std::string& b, uint32_t id) {
                      size_t at = begin_packet(b, FXP_MKDIR, id);
                      put_str(b, path);
                      put_u32(b, 0);  // no attributes
                      end_packet(b, at);
                    }),
            "mkdir failed");
}

void SftpClient::rmdir(const std::string& path) { expect_ok(path_request(impl_, FXP_RMDIR, path), "rmdir failed"); }

void SftpClient::unlink(const std::string& path) { expect_ok(path_request(impl_, FXP_REMOVE, path), "unlink failed"); }

void SftpClient::rename(const std::string& from, const std::string& to) {
  expect_ok(request(impl_,
                    [&](std::string& b, uint32_t id) {
                      size_t at = begin_packet(b, FXP_RENAME, id);
                      put_str(b, from);
                      put_str(b, to);
                      end_packet(b, at);
                    }),
            "rename failed");
}

void SftpClient::chmod(const std::string& path, uint32_t mode) {
  expect_ok(request(impl_,
                    [&](std::string& b, uint32_t id) {
                      size_t at = begin_packet(b, FXP_SETSTAT, id);
                      put_str(b, path);
                      put_u32(b, ATTR_PERMISSIONS);
                      put_u32(b, mode);
                      end_packet(b, at);
                    }),
            "chmod failed");
}

void SftpClient::check_writable(const std::string& path) {
  close_handle(impl_, open_handle(impl_, path, FXF_WRITE, std::nullopt));
}

// ---- Copies
//
// A copy is one request on the I/O thread that keeps many reads or writes in flight, never blocks,
// and hands pieces to or takes them from the caller's thread through a bounded queue. The caller
// does the local file work and the progress.

namespace {

// Piece: bytes of the file at an offset.
struct Piece {
  uint64_t offset;
  std::string data;
};

// Pipe: what a copy on the I/O thread and its caller share, under the client's mutex.
struct Pipe {
  std::deque<Piece> pieces;  // download: received, to be written; upload: read, to be sent
  uint64_t held = 0;         // bytes in our memory, counted against COPY_WINDOW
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

// Copy: one file's pieces moved with up to COPY_REQUESTS requests outstanding; the sink of each of
// them. I/O thread only, but for the pipe (under the client's mutex).
struct Copy : ReplySink, std::enable_shared_from_this<Copy> {
  struct Range {
    uint64_t offset;
    uint32_t len;
  };
  SftpClient::Impl* si = nullptr;  // the client holds the copy's sinks, so it outlives them
  std::shared_ptr<Pipe> pipe;
  std::string handle;
  bool download = true;
  uint32_t piece = PIECE_DEFAULT;
  std::map<uint32_t, Range> outstanding;
  std::deque<Range> retry;       // download: the rest of pieces that came back short
  uint64_t next_offset = 0;      // download: the next piece to ask for
  uint64_t eof_at = UINT64_MAX;  // download: where the server said the file ends
  std::exception_ptr error;
  bool abandoned = false;  // the caller was interrupted: answers still to come are dropped
  bool stopping = false;   // the caller gave up: answers still to come are collected and dropped
  Clock::time_point last_answer = Clock::now();

  void on_reply(const Reply& r) override {
    auto it = outstanding.find(r.id);
    if (it == outstanding.end()) malformed();
    Range range = it->second;
    outstanding.erase(it);
    last_answer = Clock::now();
    if (error || abandoned || stopping) return;  // collecting the answers of a failed copy
    if (download) {
      if (r.type == FXP_DATA) {
        Reader rd{r.body};
        std::string_view data = rd.str();
        if (data.size() > range.len) malformed();
        if (data.empty()) {
          eof_at = std::min(eof_at, range.offset);
          return;
        }
        uint32_t rest = range.len - uint32_t(data.size());
        if (rest > 0) retry.push_back({range.offset + data.size(), rest});
        std::string buf;
        {
          std::lock_guard lk(si->m);
          buf = pipe->take_buffer_locked();
        }
        buf.assign(data);
        std::lock_guard lk(si->m);
        pipe->held += buf.size();
        pipe->pieces.push_back({range.offset, std::move(buf)});
        si->cv.notify_all();
        return;
      }
      if (r.type != FXP_STATUS) malformed();
      uint32_t st = status_of(r.body);
      if (st == FX_EOF) {
        eof_at = std::min(eof_at, range.offset);
        return;
      }
      error = std::make_exception_ptr(SftpError(int(st), "read failed"));
      return;
    }
    if (r.type != FXP_STATUS) malformed();
    uint32_t st = status_of(r.body);
    if (st != FX_OK) {
      error = std::make_exception_ptr(SftpError(st == FX_EOF ? -1 : int(st), "write failed"));
      return;
    }
    std::lock_guard lk(si->m);
    pipe->confirmed += range.len;
    si->cv.notify_all();
  }

  // issue: new requests while the count allows (an upload's as long as pieces wait to go).
  void issue() {
    if (stopping || error) return;
    while (outstanding.size() < COPY_REQUESTS && si->out.pending() < CHUNK) {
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
        if (!retry.empty()) retry.pop_front();
        else next_offset += range.len;
        id = si->next_id++;
        std::string& b = si->out.bytes;
        size_t at = begin_packet(b, FXP_READ, id);
        put_str(b, handle);
        put_u64(b, range.offset);
        put_u32(b, range.len);
        end_packet(b, at);
        outstanding[id] = range;
      } else {
        Piece p;
        {
          std::lock_guard lk(si->m);
          if (pipe->pieces.empty()) return;
          p = std::move(pipe->pieces.front());
          pipe->pieces.pop_front();
        }
        id = si->next_id++;
        std::string& b = si->out.bytes;
        size_t at = begin_packet(b, FXP_WRITE, id);
        put_str(b, handle);
        put_u64(b, p.offset);
        put_str(b, p.data);
        end_packet(b, at);
        outstanding[id] = {p.offset, uint32_t(p.data.size())};
        std::lock_guard lk(si->m);
        pipe->held -= p.data.size();
        pipe->give_buffer_locked(std::move(p.data));
        si->cv.notify_all();
      }
      si->waiting[id] = shared_from_this();
    }
  }

  bool done() {
    if (!outstanding.empty()) return false;
    if (error || stopping) return true;
    if (download) return next_offset >= eof_at && retry.empty();
    std::lock_guard lk(si->m);
    return pipe->input_done && pipe->pieces.empty();
  }
};

// CopyOp: steps a copy on the I/O thread until it is over.
struct CopyOp : Op {
  std::shared_ptr<SftpClient::Impl> si;
  std::shared_ptr<Copy> copy;

  void settle(std::exception_ptr e) {
    std::lock_guard lk(si->m);
    copy->pipe->finished = true;
    if (!copy->pipe->error) copy->pipe->error = e;
    si->cv.notify_all();
  }
  void fail(std::exception_ptr e) override { settle(e); }
  void end(SshConnection::Impl&) override { si->hold_replies = false; }

  bool step(SshConnection::Impl& c) override {
    try {
      bool stopping, gone;
      uint64_t held;
      {
        std::lock_guard lk(si->m);
        stopping = copy->pipe->stop;
        gone = si->interrupted;
        held = copy->pipe->held;
      }
      copy->stopping = stopping;
      // A download whose local writes lag leaves the channel's data with libssh, which takes no
      // more than the window: our memory stays bounded. The wait is ours, not the server's.
      si->hold_replies = copy->download && !stopping && held >= COPY_WINDOW;
      if (si->hold_replies) copy->last_answer = Clock::now();
      if (gone) {
        // Requests still outstanding (a read a server never answers, say) are not waited for.
        copy->abandoned = true;
        settle(std::make_exception_ptr(SftpInterrupted()));
        return true;
      }
      pump(c, *si);
      copy->issue();
      if (send_some(si->ch, si->out)) c.activity = true;
      if (copy->done()) {
        settle(copy->error);
        return true;
      }
      if (!copy->outstanding.empty() && Clock::now() - copy->last_answer >= REQUEST_LIMIT)
        throw SshError(SshError::Kind::Timeout, "request timed out");
      deadline = copy->outstanding.empty() ? Clock::time_point::max() : copy->last_answer + REQUEST_LIMIT;
      return false;
    } catch (...) {
      copy->abandoned = true;
      settle(std::current_exception());
      return true;
    }
  }
};

std::shared_ptr<Pipe> start_copy(const std::shared_ptr<SftpClient::Impl>& si, const std::string& handle,
                                 bool download, uint32_t piece) {
  auto pipe = std::make_shared<Pipe>();
  pipe->spare_max = size_t(COPY_WINDOW / piece) + 1;
  auto copy = std::make_shared<Copy>();
  copy->si = si.get();
  copy->pipe = pipe;
  copy->handle = handle;
  copy->download = download;
  copy->piece = piece;
  auto op = std::make_unique<CopyOp>();
  op->si = si;
  op->copy = copy;
  si->conn->post(std::move(op));
  return pipe;
}

// stop_copy: asks the copy to end and waits until nothing of it is outstanding; an interrupted
// client waits for nothing.
void stop_copy(const std::shared_ptr<SftpClient::Impl>& si, Pipe& pipe) {
  {
    std::lock_guard lk(si->m);
    pipe.stop = true;
  }
  si->conn->wake();
  std::unique_lock lk(si->m);
  si->cv.wait(lk, [&] { return pipe.finished || si->interrupted; });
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
  if (!impl_->limits) return;
  auto r = request(impl_, [](std::string& b, uint32_t id) {
    size_t at = begin_packet(b, FXP_EXTENDED, id);
    put_str(b, "limits@openssh.com");
    end_packet(b, at);
  });
  if (r.first != FXP_EXTENDED_REPLY) return;
  Reader rd{r.second};
  rd.u64();  // the largest packet
  uint64_t rmax = rd.u64(), wmax = rd.u64();
  auto pick = [](uint64_t limit) { return limit == 0 ? PIECE_DEFAULT : uint32_t(std::clamp<uint64_t>(limit, 1, PIECE_MAX)); };
  impl_->read_len = pick(rmax);
  impl_->write_len = pick(wmax);
}

bool SftpClient::replace(const std::string& from, const std::string& to) {
  if (!impl_->posix_rename) return false;
  expect_ok(request(impl_,
                    [&](std::string& b, uint32_t id) {
                      size_t at = begin_packet(b, FXP_EXTENDED, id);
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
  try {
    // The opened handle itself is looked at, so a name swapped for a device or a pipe after an
    // earlier check is still refused: such a file has no end (a link to /dev/zero), or a read that
    // never answers.
    if (!expect_attrs(handle_request(impl_, FXP_FSTAT, handle), "fstat failed", remote).is_regular())
      throw SftpError(-1, "not a regular file");
    out.fd = ::open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out.fd < 0) throw std::system_error(errno, std::generic_category(), "open local file");
  } catch (...) {
    close_quietly(impl_, handle);
    throw;
  }
  auto pipe = start_copy(impl_, handle, true, impl_->read_len);
  uint64_t moved = 0;
  try {
    for (;;) {
      Piece p;
      {
        std::unique_lock lk(impl_->m);
        impl_->cv.wait(lk, [&] { return !pipe->pieces.empty() || pipe->finished || impl_->interrupted; });
        if (impl_->interrupted) throw SftpInterrupted();
        if (pipe->pieces.empty()) {
          if (pipe->error) std::rethrow_exception(pipe->error);
          break;
        }
        p = std::move(pipe->pieces.front());
        pipe->pieces.pop_front();
      }
      write_at(out.fd, p.data, p.offset);
      size_t written = p.data.size();
      bool was_full;
      {
        std::lock_guard lk(impl_->m);
        was_full = pipe->held >= COPY_WINDOW;
        pipe->held -= written;
        pipe->give_buffer_locked(std::move(p.data));
      }
      // Only a copy holding its replies waits for the local writes (one wake-up less per piece).
      if (was_full) impl_->conn->wake();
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
        std::unique_lock lk(impl_->m);
        auto has_room = [&] { return !read_all && pipe->held + impl_->write_len <= COPY_WINDOW; };
        impl_->cv.wait(lk, [&] {
          return pipe->finished || pipe->confirmed != reported || has_room() || impl_->interrupted;
        });
        if (impl_->interrupted) throw SftpInterrupted();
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
        std::lock_guard lk(impl_->m);
        p.data = pipe->take_buffer_locked();
      }
      p.data.resize(impl_->write_len);
      ssize_t n;
      do n = ::read(in.fd, p.data.data(), p.data.size());
      while (n < 0 && errno == EINTR);
      if (n < 0) throw std::system_error(errno, std::generic_category(), "read local file");
      bool was_empty;
      {
        std::lock_guard lk(impl_->m);
        was_empty = pipe->pieces.empty();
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
      // The copy takes every waiting piece in one step, and one it leaves (its requests or the
      // channel are full) goes with the answer or the window that comes next: only a piece into
      // an empty queue, or the end of the file, needs a wake-up.
      if (was_empty || n == 0) impl_->conn->wake();
    }
  } catch (...) {
    stop_copy(impl_, *pipe);
    close_quietly(impl_, handle);
    throw;
  }
  close_handle(impl_, handle);
  struct ::stat lst{};
  if (::fstat(in.fd, &lst) != 0) throw std::system_error(errno, std::generic_category(), "stat local file");
  SftpAttrs after = stat(remote);
  if (!after.size || *after.size != uint64_t(lst.st_size)) throw SftpError(-1, "remote size differs after upload");
}

}  // namespace qv::term
