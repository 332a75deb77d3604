/*
 * Starts the backend as a child process, learns its port and token from the one JSON line it
 * prints, and talks to it over WebSocket. Sidecar owns the process and sends its standard error to
 * a file that can be read while it runs. Control sits on WsClient: it sends the token first and
 * must see the connected event before any request goes out, then pairs replies with requests by
 * id. Each WsClient drives its own io_context from inside its calls, so no handler runs between
 * them.
 */
#include "harness/paths.hpp"
#include "harness/sidecar.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

extern char** environ;

namespace qvtest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

TempDir::TempDir(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::vector<std::string> environ_with(const std::map<std::string, std::string>& env) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto k = kv.substr(0, kv.find('='));
    // Overridden names are left out here, so the child never sees two entries for one of env's
    // names.
    if (!env.count(k)) envs.push_back(kv);
  }
  for (auto& [k, v] : env) envs.push_back(k + "=" + v);
  return envs;
}

namespace {

// A negative out_fd or err_fd leaves that stream inherited from the test. The pointers in av and
// ev point into args and envs, so those vectors must stay unchanged until the spawn returns.
pid_t spawn_with(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, int out_fd,
                 int err_fd) {
  std::vector<std::string> envs = environ_with(env);
  std::vector<char*> ev, av;
  for (auto& s : envs) ev.push_back(s.data());
  ev.push_back(nullptr);
  std::vector<std::string> args = argv;
  for (auto& s : args) av.push_back(s.data());
  av.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // dup2 leaves the copy without close-on-exec, so only descriptors 1 and 2 reach the program
  // while the callers' O_CLOEXEC originals close.
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  pid_t pid;
  int rc = posix_spawnp(&pid, av[0], &fa, nullptr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawnp returns the error number itself and does not promise to set errno.
  if (rc != 0) throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
  return pid;
}

// Folds a wait status into one number: exit(3) gives 3, death by SIGKILL gives -9.
int decode(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st); }

}  // namespace

Sidecar::Sidecar(SidecarOptions opts) {
  if (opts.home) {
    home_ = *opts.home;
  } else {
    tmp_home_ = std::make_unique<TempDir>("qvhome-");
    home_ = tmp_home_->path();
  }
  auto env = opts.env;
  env["HOME"] = home_.string();
  // The pid keeps test processes that share a home from writing to the same file.
  stderr_path_ = home_ / ("sidecar-stderr-" + std::to_string(::getpid()) + ".txt");
  int err_fd = ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> argv = {harness::sidecar_bin()};
  for (auto& a : opts.args) argv.push_back(a);
  pid_ = spawn_with(argv, env, p[1], err_fd);
  ::close(p[1]);
  ::close(err_fd);
  // Read exactly the first line.
  std::string line;
  char c;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    ssize_t n = ::read(p[0], &c, 1);
    // End of file means the backend exited before finishing its line; the partial or empty text
    // then fails the parse below, and the exception carries its standard error.
    if (n <= 0) break;
    if (c == '\n') break;
    line += c;
  }
  ::close(p[0]);
  ready_ = line;
  // With exceptions off, malformed text comes back as a discarded value, so the error can quote
  // the line.
  auto j = ojson::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) throw std::runtime_error("bad ready line: " + line + "\n" + stderr_text());
  port_ = j["port"].get<uint16_t>();
  token_ = j["token"].get<std::string>();
}

Sidecar::~Sidecar() {
  // Stopping first makes the log complete before it is searched. tmp_home_, which may hold that
  // log, is destroyed only after this body ends.
  if (pid_ > 0) stop();
  // The shipped backend logs a blocking helper called on its event loop and goes on: here that line
  // fails the test that led the backend there.
  std::string err = stderr_text();
  if (size_t at = err.find("blocking work on the event loop"); at != std::string::npos)
    ADD_FAILURE() << "the backend ran blocking work on its event loop: " << err.substr(at, err.find('\n', at) - at);
}

std::string Sidecar::stderr_text() const {
  std::ifstream in(stderr_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int Sidecar::stop(std::chrono::milliseconds timeout) {
  // A second call returns 0, not the earlier status.
  if (pid_ <= 0) return 0;
  ::kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int st = 0;
  for (;;) {
    // Polling without blocking lets the deadline apply; past it SIGKILL ends the process and the
    // result is -9.
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Once reaped, the pid may be reused by the system, so it must not be signalled again.
  pid_ = -1;
  return decode(st);
}

long status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // For field VmRSS and the line "VmRSS:    5124 kB", the offset is 5 + 1 = 6; atol skips the
  // blanks and stops at the unit, giving 5124.
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

ProgramResult run_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_t pid = spawn_with(argv, env, p[1], -1);
  ::close(p[1]);
  // The pipe is drained before waiting: a program that fills it would block on its write and never
  // exit. Standard error is not captured.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  ::close(p[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return {decode(st), out};
}

// ws is built on io, so io must be declared first; it is then also destroyed last.
struct WsClient::Impl {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
};

WsClient::WsClient(uint16_t port, const std::string& path) : impl_(std::make_unique<Impl>()) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  impl_->ws.next_layer().connect(ep);
  impl_->ws.next_layer().set_option(tcp::no_delay(true));
  // 256 MiB, above Beast's default limit of 16 MiB, so large replies do not end the connection.
  impl_->ws.read_message_max(256 * 1024 * 1024);
  impl_->ws.handshake("127.0.0.1:" + std::to_string(port), path);
}

WsClient::~WsClient() {
  beast::error_code ec;
  // Drops the TCP connection without a closing handshake; close() is the orderly way. The error
  // code overload keeps the destructor from throwing.
  impl_->ws.next_layer().close(ec);
}

void WsClient::send_text(const std::string& s) {
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(s));
}

void WsClient::send_binary(const std::string& s) {
  impl_->ws.binary(true);
  impl_->ws.write(asio::buffer(s));
}

// Beast's blocking read has no time limit, so this starts an asynchronous read and runs the
// context for at most timeout.
std::optional<WsClient::Frame> WsClient::read(std::chrono::milliseconds timeout) {
  timed_out_ = false;
  auto& io = impl_->io;
  beast::flat_buffer buf;
  beast::error_code result = asio::error::would_block;
  bool done = false;
  impl_->ws.async_read(buf, [&](beast::error_code ec, size_t) {
    result = ec;
    done = true;
  });
  // A run that finishes its work leaves the context stopped; without this, the next run_for would
  // return at once and look like a timeout.
  io.restart();
  io.run_for(timeout);
  if (!done) {
    timed_out_ = true;
    beast::error_code ec;
    impl_->ws.next_layer().cancel(ec);
    io.restart();
    // The cancelled handler refers to buf, result and done, so it must run before these locals go
    // away.
    io.run();
    return std::nullopt;
  }
  if (result) {
    // Only a WebSocket close sets the code and reason; a reset or plain end of stream also returns
    // none but leaves both as they were.
    if (result == websocket::error::closed) {
      close_code_ = impl_->ws.reason().code;
      close_reason_ = std::string(impl_->ws.reason().reason.c_str());
    }
    return std::nullopt;
  }
  return Frame{beast::buffers_to_string(buf.data()), impl_->ws.got_binary()};
}

void WsClient::close() {
  beast::error_code ec;
  impl_->ws.close(websocket::close_code::normal, ec);
}

Control::Control(const Sidecar& sc) : Control(sc.port(), sc.token()) {}

Control::Control(uint16_t port, const std::string& token) : ws_(port) {
  ws_.send_text(ojson{{"token", token}}.dump());
  auto f = ws_.read(std::chrono::seconds(10));
  if (!f) throw std::runtime_error("control connection refused");
  auto j = ojson::parse(f->data);
  // The whole object is compared, so an extra field in the greeting fails too.
  if (j != ojson{{"event", "connected"}}) throw std::runtime_error("unexpected first message: " + f->data);
}

int64_t Control::send(const std::string& method, const ojson& params) {
  int64_t id = next_id_++;
  ws_.send_text(ojson{{"id", id}, {"method", method}, {"params", params}}.dump());
  return id;
}

// Replies may come in any order. If 1 and 2 are sent and 2 is answered first, waiting for 1
// stashes reply 2, and a later wait for 2 takes it from the stash without reading.
ojson Control::wait_reply(int64_t id, std::chrono::milliseconds timeout) {
  for (auto it = stash_.begin(); it != stash_.end(); ++it)
    if ((*it)["id"] == id) {
      ojson r = *it;
      stash_.erase(it);
      return r;
    }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Recomputed for each message, so a stream of unrelated ones cannot stretch the total wait
    // beyond timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("no reply to request " + std::to_string(id));
    auto f = ws_.read(left);
    // None stands for a closed connection or for the remaining time running out.
    if (!f) throw std::runtime_error("connection ended waiting for reply " + std::to_string(id));
    auto j = ojson::parse(f->data);
    if (j.contains("id") && j["id"] == id) return j;
    // Events without an id land here too and are kept.
    stash_.push_back(j);
  }
}

ojson Control::call(const std::string& method, const ojson& params, std::chrono::milliseconds timeout) {
  return wait_reply(send(method, params), timeout);
}

ojson Control::result(const std::string& method, const ojson& params) {
  ojson r = call(method, params);
  // EXPECT does not stop the test; the caller goes on with a null value.
  EXPECT_TRUE(r.contains("result")) << method << " failed: " << r.dump();
  return r.contains("result") ? r["result"] : ojson();
}

uint16_t free_port() {
  asio::io_context io;
  // Port 0 lets the system choose. The acceptor closes on return, so another process can take the
  // port before the caller binds it.
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check counts a condition that came true during the final sleep; with a zero timeout
  // it is the only check.
  return pred();
}

}  // namespace qvtest
