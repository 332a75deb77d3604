// Test harness: runs the real quorvane-sidecar with a temporary HOME, reads its ready line, and
// talks to it over WebSockets like the page does.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qvtest {

using ojson = nlohmann::ordered_json;
namespace fs = std::filesystem;

// TempDir: a fresh folder under /tmp, removed with its contents at destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "qvtest-");
  ~TempDir();
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct SidecarOptions {
  std::map<std::string, std::string> env;  // added to the test's environment
  std::vector<std::string> args;
  std::optional<fs::path> home;            // default: a new temporary folder
};

class Sidecar {
 public:
  explicit Sidecar(SidecarOptions opts = {});
  ~Sidecar();
  Sidecar(const Sidecar&) = delete;

  const std::string& ready_line() const { return ready_; }
  uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  const fs::path& home() const { return home_; }
  fs::path app_dir() const { return home_ / ".quorvane"; }
  pid_t pid() const { return pid_; }
  // stderr_text: what the backend has written to standard error so far.
  std::string stderr_text() const;
  // stop: SIGTERM and wait up to timeout; returns the exit status (-signal when killed).
  int stop(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  std::unique_ptr<TempDir> tmp_home_;
  fs::path home_;
  fs::path stderr_path_;
  pid_t pid_ = -1;
  std::string ready_;
  uint16_t port_ = 0;
  std::string token_;
};

// environ_with: this process's environment as NAME=value entries, with env's entries added or
// replacing those of the same name.
std::vector<std::string> environ_with(const std::map<std::string, std::string>& env);

// run_program: runs a program to its end; returns exit status and standard output.
struct ProgramResult {
  int status;
  std::string out;
};
ProgramResult run_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);

// WsClient: a blocking WebSocket client for tests.
class WsClient {
 public:
  WsClient(uint16_t port, const std::string& path = "/");
  ~WsClient();
  void send_text(const std::string& s);
  void send_binary(const std::string& s);
  struct Frame {
    std::string data;
    bool binary = false;
  };
  // read: the next message within timeout; none when the connection closed (close_code() tells the
  // code) or the time ran out (timed_out() tells).
  std::optional<Frame> read(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::optional<uint16_t> close_code() const { return close_code_; }
  const std::string& close_reason() const { return close_reason_; }
  bool timed_out() const { return timed_out_; }
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::optional<uint16_t> close_code_;
  std::string close_reason_;
  bool timed_out_ = false;
};

// Control: an admitted control connection with request numbering and reply matching.
class Control {
 public:
  explicit Control(const Sidecar& sc);
  Control(uint16_t port, const std::string& token);
  // call: sends one request and waits for its reply (the whole reply object).
  ojson call(const std::string& method, const ojson& params = ojson::object(),
             std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // result: the reply's result; fails the test on an error reply.
  ojson result(const std::string& method, const ojson& params = ojson::object());
  // send_raw/next: lower-level access.
  int64_t send(const std::string& method, const ojson& params);
  ojson wait_reply(int64_t id, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  WsClient& ws() { return ws_; }

 private:
  WsClient ws_;
  int64_t next_id_ = 1;
  std::deque<ojson> stash_;
};

// free_port: a TCP port on 127.0.0.1 that was free a moment ago.
uint16_t free_port();

// status_kib: a "kB" field of a process's /proc status (VmRSS, VmHWM), -1 when absent.
long status_kib(pid_t pid, const std::string& field);
inline long rss_kib(pid_t pid) { return status_kib(pid, "VmRSS"); }

// wait_until: polls pred every 20 ms until it holds or timeout passes.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

}  // namespace qvtest
