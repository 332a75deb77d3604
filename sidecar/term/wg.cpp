/*
 * Runs a wireproxy child per tunnel and reaches destinations through its SOCKS5 listener on
 * loopback. A start checks the configuration, picks a port, writes the child's configuration with
 * fresh credentials, spawns it and probes the listener until it accepts those credentials. Only
 * then is the port stored, and dialling depends on that stored port. Meanwhile a reader thread
 * empties the child's output pipes, sharing the kept error text with the starting thread under a
 * mutex. Stopping undoes it in order: child, reader thread, folder, port.
 */
#include "term/wg.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "core/files.hpp"
#include "core/logging.hpp"
#include "core/pyrules.hpp"
#include "core/random.hpp"
#include "core/spawn.hpp"

namespace qv::term::wg {

namespace {

// A path that is missing or can't be examined counts as not usable: the error_code overload
// reports failure as false instead of throwing, so the search goes on to the next place.
bool usable(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

std::optional<std::filesystem::path> own_folder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe.parent_path();
}

}  // namespace

std::optional<std::filesystem::path> resolve_wireproxy() {
  const char* name = "wireproxy";
  if (auto dir = own_folder(); dir && usable(*dir / name)) return *dir / name;
  if (const char* path = std::getenv("PATH")) {
    std::stringstream ss(path);
    std::string d;
    while (std::getline(ss, d, ':')) {
      // An empty PATH entry means the current directory, so "/usr/bin::/opt" tries "./wireproxy"
      // second.
      if (d.empty()) d = ".";
      if (usable(std::filesystem::path(d) / name)) return std::filesystem::path(d) / name;
    }
  }
  if (auto p = home_dir() / "go" / "bin" / name; usable(p)) return p;
#ifdef QV_DEV_TREE
  if (auto p = std::filesystem::path(QV_DEV_TREE) / "docs/novos/wireguard/spike" / name; usable(p)) return p;
#endif
  return std::nullopt;
}

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void throw_errno(int err) { throw std::system_error(err, std::generic_category()); }

// Closes the descriptor on every early exit, including the many throws of the handshake; release()
// gives it up to the caller and leaves -1, which the destructor skips.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// await_io: waits until fd is ready for events or the deadline passes (ETIMEDOUT).
void await_io(int fd, short events, Clock::time_point deadline) {
  // The time left is computed afresh each round, so signals can't stretch the wait. It is cut to
  // whole milliseconds: with 0.4 ms left the count is 0 and the wait ends as ETIMEDOUT. An error
  // or hang-up on the socket also makes poll return above 0; the caller's next socket call then
  // reports it.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) throw_errno(ETIMEDOUT);
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r > 0) return;
    if (r < 0 && errno != EINTR) throw_errno(errno);
  }
}

// Expects a non-blocking socket, since the deadline is consulted only when a send would block.
// MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that could end the
// process.
void send_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      await_io(fd, POLLOUT, deadline);
    } else if (n < 0 && errno != EINTR) {
      throw_errno(errno);
    }
  }
}

// Never asks for more than is still missing, so bytes that follow a reply stay in the socket for
// the next reader. Like send_all, it needs a non-blocking socket for the deadline to work.
std::string recv_exact(int fd, size_t want, Clock::time_point deadline) {
  std::string out;
  while (out.size() < want) {
    char buf[512];
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want - out.size()), 0);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      throw std::runtime_error("proxy closed the connection");
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      await_io(fd, POLLIN, deadline);
    } else if (errno != EINTR) {
      throw_errno(errno);
    }
  }
  return out;
}

// free_loopback_port: a port of 127.0.0.1 that the system chose and that is released again.
int free_loopback_port() {
  Fd s{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) throw_errno(errno);
  // The zeroed address leaves the port at 0, which asks the system to choose one at bind;
  // getsockname then reads the choice.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw_errno(errno);
  socklen_t len = sizeof a;
  if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) throw_errno(errno);
  return ntohs(a.sin_port);
}

}  // namespace

int socks5_connect(int proxy_port, const std::string& user, const std::string& password, const std::string& host,
                   int port, double timeout_s) {
  // One deadline covers connect and every later exchange, so a slow step leaves less time for the
  // rest.
  auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long>(timeout_s * 1000));
  Fd s{::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) throw_errno(errno);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(proxy_port));
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINPROGRESS) throw_errno(errno);
    await_io(s.fd, POLLOUT, deadline);
    // Writability only says that the connection attempt has ended; SO_ERROR tells whether it
    // succeeded or holds the reason it failed.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) throw_errno(err);
  }
  int one = 1;
  ::setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  // Greeting: only the user name and password method (0x02).
  send_all(s.fd, std::string("\x05\x01\x02", 3), deadline);
  if (recv_exact(s.fd, 2, deadline) != std::string("\x05\x02", 2))
    throw std::runtime_error("proxy refused user/password authentication");
  // Each length travels in a single byte, so 255 is the most that fits; a longer value would wrap
  // and misplace everything after it.
  if (user.size() > 255 || password.size() > 255) throw std::runtime_error("proxy credentials too long");
  std::string auth = "\x01";
  auth += static_cast<char>(user.size());
  auth += user;
  auth += static_cast<char>(password.size());
  auth += password;
  send_all(s.fd, auth, deadline);
  std::string status = recv_exact(s.fd, 2, deadline);
  if (status[0] != '\x01' || status[1] != '\x00') throw std::runtime_error("proxy refused the credentials");
  if (host.empty()) return s.release();

  if (port < 1 || port > 65535) throw std::runtime_error("destination port out of range");
  // The explicit length keeps the trailing zero byte, which a plain C string would lose.
  std::string req("\x05\x01\x00", 3);
  unsigned char addr[16];
  if (::inet_pton(AF_INET, host.c_str(), addr) == 1) {
    req += '\x01';
    req.append(reinterpret_cast<char*>(addr), 4);
  } else if (::inet_pton(AF_INET6, host.c_str(), addr) == 1) {
    req += '\x04';
    req.append(reinterpret_cast<char*>(addr), 16);
  } else {
    if (host.size() > 255) throw std::runtime_error("destination name too long");
    req += '\x03';
    req += static_cast<char>(host.size());
    req += host;
  }
  req += static_cast<char>((port >> 8) & 0xff);
  req += static_cast<char>(port & 0xff);
  send_all(s.fd, req, deadline);
  std::string head = recv_exact(s.fd, 4, deadline);
  if (head[0] != '\x05') throw std::runtime_error("not a SOCKS5 reply");
  if (head[1] != '\x00') throw std::runtime_error("proxy could not reach the destination");
  // The reply ends with an address whose size depends on its type, plus two port bytes: 6 bytes
  // for IPv4, 18 for IPv6, and for a 9-byte name 11 after its length byte. They must be consumed
  // although unused, or the caller would take them for the destination's first data. The unsigned
  // cast keeps lengths above 127 from turning negative.
  size_t rest = 0;
  switch (head[3]) {
    case '\x01': rest = 4 + 2; break;
    case '\x04': rest = 16 + 2; break;
    case '\x03': rest = static_cast<unsigned char>(recv_exact(s.fd, 1, deadline)[0]) + 2u; break;
    default: throw std::runtime_error("not a SOCKS5 reply");
  }
  recv_exact(s.fd, rest, deadline);
  // The handshake needed a non-blocking socket for its deadline; the caller expects a blocking
  // one.
  int flags = ::fcntl(s.fd, F_GETFL);
  if (flags < 0 || ::fcntl(s.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) throw_errno(errno);
  return s.release();
}

std::string scrubbed_tail(std::string_view text) {
  auto lines = splitlines(strip(text));
  // With 10 lines this starts at index 2; with 8 or fewer it starts at 0, and the subtraction
  // can't wrap.
  size_t from = lines.size() > 8 ? lines.size() - 8 : 0;
  std::string out;
  for (size_t i = from; i < lines.size(); ++i) {
    std::string low = lower(lines[i]);
    // The match runs on a lower-cased copy, so "PrivateKey" and "PresharedKey" are caught in any
    // case, and the whole line is dropped, not just the value.
    bool secret = low.find("key") != std::string::npos || low.find("psk") != std::string::npos;
    if (!out.empty()) out += '\n';
    out += secret ? std::string("<linha omitida (possível segredo)>") : lines[i];
  }
  return out;
}

// Drain: the running child, with a thread that keeps reading its output so it never stalls on a
// full pipe; the last part of its standard error is kept for the log of a failed start.
struct WgTunnel::Drain {
  static constexpr size_t KEEP = 64 * 1024;
  Child child;
  int wake = -1;
  std::thread reader;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::string err;

  // The thread starts in the body, when every member exists: run() uses mu, cv, done and err,
  // which are declared after reader. If eventfd fails, no thread has been started.
  explicit Drain(Child c) : child(std::move(c)) {
    wake = ::eventfd(0, EFD_CLOEXEC);
    if (wake < 0) throw_errno(errno);
    reader = std::thread([this] { run(); });
  }
  ~Drain() {
    // The thread polls wake, so it must be joined before that descriptor is closed.
    finish();
    ::close(wake);
  }

  void run() {
    int fds[2] = {child.stdout_fd(), child.stderr_fd()};
    for (;;) {
      pollfd p[3] = {{wake, POLLIN, 0}, {fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
      if (fds[0] < 0 && fds[1] < 0) break;
      int r = ::poll(p, 3, -1);
      if (r < 0 && errno == EINTR) continue;
      // A wake-up is checked before the pipes, so finish() ends the loop even while output is
      // still arriving.
      if (r < 0 || p[0].revents) break;
      for (int i = 0; i < 2; ++i) {
        if (fds[i] < 0 || !p[i + 1].revents) continue;
        char buf[4096];
        ssize_t n = ::read(fds[i], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          // An ended pipe is only forgotten here, not closed. poll ignores negative descriptors,
          // and the loop ends once both are -1.
          fds[i] = -1;
          continue;
        }
        // Standard output is read and discarded. Standard error keeps its newest part: 65536 bytes
        // plus a new 4096 drop the oldest 4096.
        if (i == 1) {
          std::lock_guard lk(mu);
          err.append(buf, static_cast<size_t>(n));
          if (err.size() > KEEP) err.erase(0, err.size() - KEEP);
        }
      }
    }
    // Reached by every way out of the loop, so a waiter in stderr_text is released on a wake-up or
    // poll failure too.
    std::lock_guard lk(mu);
    done = true;
    cv.notify_all();
  }

  // stderr_text: standard error read to its end (waiting up to wait_ms for the end).
  std::string stderr_text(long wait_ms) {
    std::unique_lock lk(mu);
    // If the end doesn't come in time, the text gathered so far is returned.
    cv.wait_for(lk, std::chrono::milliseconds(wait_ms), [this] { return done; });
    return err;
  }

  void finish() {
    // Makes a second call harmless: stop() calls this before the destructor does.
    if (!reader.joinable()) return;
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
    reader.join();
  }
};

WgTunnel::WgTunnel(std::vector<std::string> command, double ready_timeout)
    : command_(std::move(command)), ready_timeout_(ready_timeout) {}

// Defined here because destroying child_ needs the complete Drain type, which the header only
// declares.
WgTunnel::~WgTunnel() { stop(); }

pid_t WgTunnel::pid() const { return child_ ? child_->child.pid() : -1; }

WgTunnel& WgTunnel::start(std::string_view wg_quick) {
  auto logger = log::get("quorvane.term");
  // This check and the program search come before stop(), so a rejected configuration or a missing
  // program leaves a running tunnel untouched.
  validate_wg_quick(wg_quick);
  std::vector<std::string> argv = command_;
  if (argv.empty()) {
    auto found = resolve_wireproxy();
    if (!found) throw WgError("binário wireproxy não encontrado");
    argv.push_back(found->string());
  }
  stop();  // a tunnel serves one start at a time
  try {
    int port = free_loopback_port();
    // mkdtemp overwrites the six X characters in place, so tmpl holds the real folder name
    // afterwards. folder_ is set before anything else can fail, so that stop() can remove the
    // folder.
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorvane-wg-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw_errno(errno);
    folder_ = std::filesystem::path(tmpl);
    if (::chmod(tmpl.c_str(), 0700) != 0) throw_errno(errno);
    user_ = "qv" + hex_token(8);
    password_ = hex_token(24);
    std::string text(wg_quick);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    text += "\n\n[Socks5]\nBindAddress = 127.0.0.1:" + std::to_string(port) + "\nUsername = " + user_ +
            "\nPassword = " + password_ + "\n";
    auto conf = *folder_ / "wp.conf";
    write_small_file(conf, text);

    SpawnOptions so;
    so.argv = argv;
    so.argv.push_back("-c");
    so.argv.push_back(conf.string());
    so.capture_stdout = true;
    so.capture_stderr = true;
    try {
      child_ = std::make_unique<Drain>(spawn(so));
    } catch (const SpawnError&) {
      stop();
      throw WgError("falha ao iniciar o WG userspace");
    }
    if (!wait_ready(port, ready_timeout_)) {
      std::string tail;
      // Must be read before stop(), which gives up child_. Only an exited child's error text is
      // fetched, as a live one could hold the pipe open for the whole wait.
      bool exited = !child_->child.running();
      if (exited) tail = scrubbed_tail(decode_utf8_lossy(child_->stderr_text(1000)));
      stop();
      if (exited)
        logger->warn("WG userspace encerrou antes de abrir o SOCKS5 em 127.0.0.1:{}", port);
      else
        logger->warn("WG userspace sem listener SOCKS5 em 127.0.0.1:{} após {} s", port, ready_timeout_);
      if (!tail.empty()) logger->warn("WG userspace não subiu: {}", tail);
      throw WgError("túnel WireGuard não subiu");
    }
    port_ = port;
  } catch (const WgError&) {
    // The WgError throws inside this block have already called stop(); other exceptions are
    // cleaned up below.
    throw;
  } catch (...) {
    stop();
    throw;
  }
  logger->info("WG userspace pronto (SOCKS5 127.0.0.1:{})", *port_);
  return *this;
}

bool WgTunnel::wait_ready(int port, double timeout_s) {
  auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long>(timeout_s * 1000));
  // A failed probe just means "not yet" and is retried after 150 ms. The empty host ends the
  // exchange after sign-in, so no destination is contacted and port 0 is never checked. The
  // deadline is tested only between probes, each limited to 0.5 s.
  while (Clock::now() < deadline) {
    if (!child_->child.running()) return false;
    try {
      // Only the child knows this tunnel's credentials: an answer that accepts them is its own.
      ::close(socks5_connect(port, user_, password_, "", 0, 0.5));
      return true;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  return false;
}

int WgTunnel::dial(const std::string& host, int port, double timeout_s) {
  // port_ is set only between a successful start and stop(). A failed dial changes no member, so
  // later dials can still succeed.
  if (!port_) throw WgError("túnel WG não está ativo");
  try {
    return socks5_connect(*port_, user_, password_, host, port, timeout_s);
  } catch (const std::exception&) {
    throw WgError("destino inalcançável pelo túnel WireGuard");
  }
}

void WgTunnel::stop() noexcept {
  try {
    // Taking child_ first makes a repeated call find nothing to do. The reader keeps emptying the
    // pipes while the child shuts down, and is joined only afterwards.
    if (auto d = std::move(child_)) {
      if (d->child.running()) d->child.stop(5000, 2000);
      d->finish();
    }
  } catch (...) {
  }
  // A separate block, so the folder with the keys is still removed when ending the child throws.
  try {
    if (auto f = std::exchange(folder_, std::nullopt)) {
      std::error_code ec;
      std::filesystem::remove_all(*f, ec);
    }
  } catch (...) {
  }
  port_.reset();
}

}  // namespace qv::term::wg
