/*
 * Runs a real sshd from a temporary folder that holds its host key, authorized_keys and
 * configuration. The constructor makes sure the test user exists, prepares the folder and calls
 * start, which writes the configuration, spawns sshd and waits until the port listens. A restart
 * goes through stop and start and keeps folder and port, so clients meet the same server again, or
 * a new host key after swap_host_key. Sessions are found by walking /proc from the listener's pid,
 * which works only while the listener lives.
 */
#include "harness/sshd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "core/files.hpp"
#include "core/random.hpp"
#include "core/spawn.hpp"
#include "harness/sidecar.hpp"

namespace qvtest {

using namespace std::chrono_literals;

std::string run_tool(const std::vector<std::string>& argv) {
  auto r = qv::run_capture(argv, 120000);
  // A timeout throws as well, whatever the status.
  if (r.status != 0 || r.timed_out) throw std::runtime_error("tool failed: " + argv[0] + ": " + r.err);
  return r.out;
}

std::string read_text(const fs::path& p) { return qv::read_file(p).value_or(""); }

const SshTestUser& ssh_test_user() {
  static SshTestUser u;
  static std::once_flag once;
  // If the set-up throws, call_once does not count it as done and the next call tries again.
  std::call_once(once, [] {
    u.name = "qvsshtest";
    u.password = "qv-Test-pass-7";
    // Test processes may run side by side: one creates the user, under a file lock.
    int lk = ::open("/tmp/qv-sshd-user.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (lk >= 0) ::flock(lk, LOCK_EX);
    // A process that waited for the lock finds the user here and skips useradd. The password is
    // set on every run, so an account left from earlier gets the known one.
    if (!::getpwnam(u.name.c_str())) run_tool({"useradd", "-m", "-s", "/bin/sh", u.name});
    // chpasswd reads "name:password" on standard input.
    std::string cmd = "printf '%s:%s\\n' '" + u.name + "' '" + u.password + "' | chpasswd";
    run_tool({"/bin/sh", "-c", cmd});
    if (lk >= 0) {
      ::flock(lk, LOCK_UN);
      ::close(lk);
    }
    struct passwd* pw = ::getpwnam(u.name.c_str());
    if (!pw) throw std::runtime_error("test user missing");
    // Copied out at once, since getpwnam may reuse its record on the next call.
    u.home = pw->pw_dir;
    std::error_code ec;
    // sshd builds that use this privilege separation folder refuse to start when it is missing.
    fs::create_directories("/run/sshd", ec);
  });
  return u;
}

std::string make_key(const fs::path& dir, const std::string& name, const std::string& type,
                     const std::string& passphrase) {
  fs::path p = dir / name;
  std::error_code ec;
  // ssh-keygen asks before overwriting an existing key, which would hold up an unattended run.
  fs::remove(p, ec);
  fs::remove(fs::path(p.string() + ".pub"), ec);
  std::vector<std::string> argv = {"ssh-keygen", "-q", "-t", type, "-N", passphrase, "-C", "qvtest", "-f", p.string()};
  if (type == "rsa") {
    // Index 4 is "-N", so the command becomes "-t rsa -b 2048 -N ...".
    argv.insert(argv.begin() + 4, {"-b", "2048"});
  }
  run_tool(argv);
  return read_text(p);
}

Sshd::Sshd() : Sshd(Options{}) {}

Sshd::Sshd(Options opts) : opts_(std::move(opts)) {
  ssh_test_user();
  std::string tmpl = "/tmp/qvsshd-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  // mkdtemp gives 0700. sshd reads authorized_keys with the rights of the user logging in, who
  // must be able to enter the folder and read the file.
  fs::permissions(dir_, fs::perms(0755));
  make_key(dir_, "host_key", opts_.host_key_type);
  {
    std::ofstream(dir_ / "authorized_keys").flush();
  }
  fs::permissions(dir_ / "authorized_keys", fs::perms(0644));
  start();
}

Sshd::~Sshd() {
  stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

pid_t Sshd::pid() const { return child_ ? child_->pid() : -1; }

// The .pub line reads "type base64 comment"; the second field, decoded, is the blob.
std::string Sshd::host_key_blob() const {
  std::string line = read_text(dir_ / "host_key.pub");
  std::istringstream is(line);
  std::string type, b64, blob;
  is >> type >> b64;
  qv::base64_decode(b64, blob);
  return blob;
}

// This is the name in the key file, such as "ssh-ed25519", not the "ed25519" given to ssh-keygen.
std::string Sshd::host_key_type() const {
  std::string line = read_text(dir_ / "host_key.pub");
  return line.substr(0, line.find(' '));
}

void Sshd::authorize_key(const std::string& public_line) {
  std::ofstream f(dir_ / "authorized_keys", std::ios::app);
  f << public_line;
  // Ends the line so that the next key appended does not run into this one. sshd reads the file at
  // each login, so no restart is needed.
  if (public_line.empty() || public_line.back() != '\n') f << "\n";
}

namespace {

// listening: whether a socket listens on 127.0.0.1:port (read from /proc, so sshd sees no probe
// connection in its log).
bool listening(uint16_t port) {
  std::istringstream is(read_text("/proc/net/tcp"));
  std::string line;
  char want[32];
  std::snprintf(want, sizeof want, "0100007F:%04X", unsigned(port));
  while (std::getline(is, line)) {
    std::istringstream ls(line);
    std::string sl, local, remote, st;
    ls >> sl >> local >> remote >> st;
    if (local == want && st == "0A") return true;
  }
  return false;
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    pid_t p = pid_t(std::atoi(e->d_name));
    // atoi gives 0 for names such as "self" or "net", which are not processes.
    if (p <= 0) continue;
    std::string st = read_text(fs::path("/proc") / e->d_name / "stat");
    // The command name in parentheses may itself hold spaces or brackets, so fields are counted
    // from the last one. In "4242 (sshd) S 4100", rp + 2 lands on "S" and the parent is 4100. A
    // process that has gone gives empty text and is skipped.
    auto rp = st.rfind(')');
    if (rp == std::string::npos) continue;
    std::istringstream is(st.substr(rp + 2));
    char state;
    pid_t ppid = 0;
    is >> state >> ppid;
    if (ppid == parent) out.push_back(p);
  }
  ::closedir(d);
  return out;
}

}  // namespace

void Sshd::start() {
  for (int attempt = 0; attempt < 5; ++attempt) {
    // A restart keeps its port on the first attempt; each further attempt takes a new one.
    if (port_ == 0 || attempt > 0) port_ = free_port();
    std::ofstream cfg(dir_ / "sshd_config");
    // StrictModes is off because sshd would otherwise reject a key file below the world-writable
    // /tmp.
    cfg << "ListenAddress 127.0.0.1\n"
        << "HostKey " << (dir_ / "host_key").string() << "\n"
        << "PidFile none\n"
        << "StrictModes no\n"
        << "UsePAM no\n"
        << "PasswordAuthentication yes\n"
        << "KbdInteractiveAuthentication no\n"
        << "PubkeyAuthentication yes\n"
        << "AuthorizedKeysFile " << (dir_ / "authorized_keys").string() << "\n"
        << "Subsystem sftp " << opts_.sftp_server << "\n"
        << "AllowTcpForwarding yes\n"
        << "AllowStreamLocalForwarding no\n"
        << "PermitRootLogin no\n"
        << "AllowUsers " << user() << "\n"
        << "MaxStartups 100\n"
        << "MaxSessions 100\n"
        << "LogLevel ERROR\n";
    // sshd keeps the first value it reads for keywords such as PasswordAuthentication, so an extra
    // line cannot override those above. Coming last also lets extra lines open a Match block.
    for (auto& l : opts_.extra_config) cfg << l << "\n";
    cfg.close();
    qv::SpawnOptions so;
    // -D keeps sshd in the foreground, so child_ is the listener itself and its pid is the root
    // for finding sessions.
    so.argv = {"/usr/sbin/sshd", "-D", "-e", "-f", (dir_ / "sshd_config").string(), "-p", std::to_string(port_)};
    child_ = std::make_unique<qv::Child>(qv::spawn(so));
    // The wait also ends when sshd exits, for example on a failed bind, so up alone does not mean
    // it serves.
    bool up = wait_until([&] { return listening(port_) || !child_->running(); }, 10s);
    if (up && child_->running()) return;
    child_->stop(1000, 1000);
  }
  throw std::runtime_error("sshd did not start");
}

void Sshd::stop() {
  if (!child_) return;
  // Sessions go first: once the listener is dead they get another parent and can no longer be
  // found from its pid.
  kill_sessions();
  child_->stop(2000, 2000);
  child_.reset();
}

void Sshd::restart() {
  stop();
  // The same port again (the listener set SO_REUSEADDR); fall back to another only if taken.
  start();
}

void Sshd::swap_host_key(const std::string& type) {
  make_key(dir_, "host_key", type);
  opts_.host_key_type = type;
  // sshd loads its host keys at start, so the new one takes effect only after a restart.
  restart();
}

void Sshd::kill_sessions() {
  if (!child_) return;
  // Every descendant of the listener: the per-connection monitors and their session processes.
  std::vector<pid_t> todo = children_of(child_->pid()), all;
  // The whole tree is collected before any signal, because the children of a killed process are
  // handed to another parent.
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    all.push_back(p);
    for (pid_t c : children_of(p)) todo.push_back(c);
  }
  // Stop them all first, so none of them can still send an orderly end, then kill.
  for (pid_t p : all) ::kill(p, SIGSTOP);
  // SIGKILL also ends a stopped process, so no SIGCONT is needed.
  for (pid_t p : all) ::kill(p, SIGKILL);
}

}  // namespace qvtest
