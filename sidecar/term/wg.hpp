// WireGuard tunnels through the outside wireproxy program.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vault/wg_config.hpp"

namespace qv::term::wg {

// How long a start waits for the SOCKS5 listener, and the default time-out of a dial, in seconds.
inline constexpr double READY_TIMEOUT = 15.0;
inline constexpr double DIAL_TIMEOUT = 15.0;
// The wireproxy version the tunnels are written for (informational; nothing compares against it).
inline constexpr const char* WIREPROXY_PIN = "v1.1.2";

// The configuration check (vault/wg_config) and its failure serve the tunnels too: a start checks its
// configuration again, and every tunnel failure is a WgError.
using qv::wg::WgError;
using qv::wg::validate_wg_quick;

// resolve_wireproxy: the first usable wireproxy program (a regular, executable file): in the
// backend's own folder, on PATH, in ~/go/bin, then in the development tree; none when absent.
std::optional<std::filesystem::path> resolve_wireproxy();

// socks5_connect: a TCP connection to 127.0.0.1:proxy_port that has authenticated with user and
// password (RFC 1929) and, when host is not empty, asked the proxy to connect to (host, port). The
// host goes to the proxy as given (names are resolved by the proxy, never here). Everything must
// happen within timeout_s. Returns the connected, blocking socket; throws std::system_error for an
// operating-system failure and std::runtime_error for a proxy refusal or a broken reply.
int socks5_connect(int proxy_port, const std::string& user, const std::string& password, const std::string& host,
                   int port, double timeout_s);

// scrubbed_tail: the last 8 lines of a child's trimmed output, each line that may name a key
// replaced by "<linha omitida (possível segredo)>". Only this is ever logged of wireproxy's output.
std::string scrubbed_tail(std::string_view text);

// WgTunnel: one wireproxy child serving one SSH session. The configuration is written only to
// wp.conf in a private temporary folder (0700, file 0600), with a SOCKS5 listener on a free port of
// 127.0.0.1 behind a user name and password drawn for this tunnel. stop() ends the child and
// removes the folder; it runs on every failed start and at the session's teardown.
class WgTunnel {
 public:
  // command: the command's first words (empty: resolve_wireproxy()).
  explicit WgTunnel(std::vector<std::string> command = {}, double ready_timeout = READY_TIMEOUT);
  ~WgTunnel();
  WgTunnel(const WgTunnel&) = delete;
  WgTunnel& operator=(const WgTunnel&) = delete;

  // start: checks the configuration, writes wp.conf, starts the child and waits until its SOCKS5
  // listener answers with this tunnel's credentials. Throws WgError (other failures propagate
  // unchanged); nothing is left running or on disk after a failure.
  WgTunnel& start(std::string_view wg_quick);
  // dial: a connected, blocking TCP socket to (host, port) through the tunnel, owned by the caller.
  // Throws WgError; the tunnel stays up.
  int dial(const std::string& host, int port, double timeout_s = DIAL_TIMEOUT);
  // stop: ends the child (terminate, 5 s, kill, 2 s) and removes the folder. Idempotent, never throws.
  void stop() noexcept;

  // port: the SOCKS5 port while ready, else none.
  std::optional<int> port() const { return port_; }
  // folder: the temporary folder while it exists; pid: the child's process id while it runs.
  std::optional<std::filesystem::path> folder() const { return folder_; }
  pid_t pid() const;

 private:
  struct Drain;
  bool wait_ready(int port, double timeout_s);
  std::vector<std::string> command_;
  double ready_timeout_;
  std::unique_ptr<Drain> child_;
  std::optional<std::filesystem::path> folder_;
  std::optional<int> port_;
  std::string user_, password_;
};

}  // namespace qv::term::wg
