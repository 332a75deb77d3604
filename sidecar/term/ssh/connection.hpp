// The SSH layer: one SshConnection per libssh session, whose own I/O thread is the only thread that
// calls libssh for it. Other threads post requests to it and wait for their results. Channels hand
// their data over through per-channel buffers and a per-channel descriptor (an eventfd) that an
// event loop can watch: readable while data, end of stream or a lost transport waits. Every thread
// of the backend, its owner and what wakes it: term/ssh/THREADS.md.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "keys/ssh_key.hpp"

namespace qv::term {

class KnownHosts;
class HostKeyPolicy;
class SftpClient;

// SshError: a failure of the connection or of a request on it.
class SshError : public std::runtime_error {
 public:
  enum class Kind {
    Timeout,      // a connect, banner, authentication or request time-out
    Dns,          // the host name did not resolve
    Refused,      // connection refused on every address
    Os,           // another operating-system error while dialling
    Auth,         // the server refused every credential offered
    Protocol,     // handshake or other protocol failure
    ChannelOpen,  // the server refused to open a channel
    Request,      // the server refused a request (pty, shell, exec, forward)
    Lost,         // the transport is gone
    Closed,       // the connection or channel was closed by us
  };
  SshError(Kind kind, const std::string& what, int sys_errno = 0)
      : std::runtime_error(what), kind(kind), sys_errno(sys_errno) {}
  Kind kind;
  int sys_errno;
};

// ChannelTimeout: no data now (non-blocking read), or a blocking read or write ran out of time.
struct ChannelTimeout : std::runtime_error {
  ChannelTimeout() : std::runtime_error("timed out") {}
};

struct ConnectOptions {
  std::string host;
  int port = 22;
  std::string username;
  std::optional<std::string> password;
  std::optional<SshKey> key;  // a private key from load_pkey
  // A connected stream socket to use instead of dialling; the connection owns (closes) it.
  int sock = -1;
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds banner_timeout{15000};
  std::chrono::milliseconds auth_timeout{15000};
  // The name the server's key is looked up under; default host_spec(host, port).
  std::optional<std::string> lookup_name;
  // The client's loaded host keys; none: an empty store.
  std::shared_ptr<KnownHosts> host_keys;
  // The missing-key policy; none: every key that is not already trusted is refused.
  std::shared_ptr<HostKeyPolicy> policy;
  // Keep-alive interval; zero turns it off.
  std::chrono::milliseconds keepalive{15000};
};

class SshConnection;
struct ChannelState;

// SshChannel: one channel of a connection (shell, exec, direct-tcpip or forwarded). Thread-safe;
// the terminal channel contract (fileno, recv, send, resize_pty, close, exit status).
class SshChannel {
 public:
  explicit SshChannel(std::shared_ptr<ChannelState> st);
  ~SshChannel();
  SshChannel(const SshChannel&) = delete;

  // fileno: an eventfd, readable while data, end of stream or a lost transport waits; -1 after close.
  int fileno() const;
  // setblocking(false) = settimeout(0); setblocking(true) = no time limit.
  void setblocking(bool flag);
  // settimeout: time limit of recv and send; 0 means non-blocking, none means no limit.
  void settimeout(std::optional<double> seconds);
  // recv: up to n bytes of output. No data now: throws ChannelTimeout. End of stream: empty.
  // A lost transport or a closed connection: SshError (after every byte that arrived before).
  std::string recv(size_t n);
  std::string recv_stderr(size_t n);
  bool recv_ready() const;
  bool recv_stderr_ready() const;
  // send: how many leading bytes were taken (0: none now, offer them again). Dead transport or
  // closed channel: SshError. In blocking mode waits for room up to the time limit.
  size_t send(std::string_view data);
  // send_all: sends every byte, waiting for room up to timeout in total; throws ChannelTimeout.
  void send_all(std::string_view data, std::chrono::milliseconds timeout);
  // shutdown_write: end of our side's data (sent once everything queued is out).
  void shutdown_write();
  void resize_pty(int cols, int rows);
  // close: releases the channel and its descriptor; safe to call again or on a lost transport.
  void close();
  // exit_status_ready: whether the remote exit status arrived (never waits).
  bool exit_status_ready() const;
  // recv_exit_status: the exit status, or -1 when none arrived.
  int recv_exit_status() const;
  // at_eof: the remote side ended its output and every byte has been read.
  bool at_eof() const;
  bool transport_lost() const;
  // wait_readable: waits until recv would not throw ChannelTimeout; false on time-out.
  bool wait_readable(std::chrono::milliseconds timeout) const;

 private:
  std::shared_ptr<ChannelState> st_;
};

// SshConnection: an authenticated SSH connection with its own I/O thread.
class SshConnection {
 public:
  struct Impl;
  // connect: dials (or takes opts.sock), negotiates, checks the host key, authenticates with the
  // key and then the password given (no agent, no key files). Throws SshError, HostKeyUnknown,
  // HostKeyMismatch, or what the policy throws.
  static std::shared_ptr<SshConnection> connect(const ConnectOptions& opts);
  ~SshConnection();

  std::shared_ptr<SshChannel> open_shell(const std::string& term, int cols, int rows,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(15));
  std::shared_ptr<SshChannel> open_exec(const std::string& command,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // open_direct_tcpip: a channel to host:port from the server's side.
  std::shared_ptr<SshChannel> open_direct_tcpip(const std::string& host, int port,
                                                const std::string& orig_host = "127.0.0.1", int orig_port = 0,
                                                std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // open_tunnel: a direct-tcpip channel bridged to a socketpair; returns the caller's end (a
  // stream socket the caller owns, e.g. ConnectOptions::sock of the next hop).
  int open_tunnel(const std::string& host, int port, std::chrono::milliseconds timeout = std::chrono::seconds(15));

  // Remote forwarding: request_remote_forward asks the server to listen and returns the port it
  // listens on. Each channel the server opens for such a port goes to the port's forward
  // (forward_remote), else to the forward handler, else it is closed.
  int request_remote_forward(const std::string& bind, int port,
                             std::chrono::milliseconds timeout = std::chrono::seconds(15));
  void cancel_remote_forward(const std::string& bind, int port,
                             std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // set_forward_handler: one handler per connection for the incoming channels no forward takes; it
  // runs on the connection's dispatcher thread (started with the first such channel), never on the
  // I/O thread, with the server-side port.
  using ForwardHandler = std::function<void(std::shared_ptr<SshChannel> ch, const std::string& origin_host,
                                            int origin_port, int server_port)>;
  void set_forward_handler(ForwardHandler h);

  // Forwards: each forwarded connection is a channel bridged to a TCP socket by the I/O thread (no
  // thread per forward or connection). A forward is named by the id these calls return.
  // forward_local: takes the listening socket `listener` (the connection owns it from here on, also
  // when this throws); the I/O thread accepts its connections and bridges each to a direct-tcpip
  // channel to host:port (the peer as originator) opened within open_timeout; a refused channel
  // closes just that connection.
  uint64_t forward_local(int listener, const std::string& host, int port,
                         std::chrono::milliseconds open_timeout = std::chrono::seconds(15));
  // forward_remote: incoming channels on server_port are bridged to a new TCP connection to
  // host:port (resolved now; connected within connect_timeout, else the channel is closed). A write
  // to that connection that makes no progress for connect_timeout ends it. A later forward on the
  // same port takes the port over.
  uint64_t forward_remote(int server_port, const std::string& host, int port,
                          std::chrono::milliseconds connect_timeout);
  // stop_forward: closes the forward's listener or route and every live connection of it; an unknown
  // or stopped id does nothing. Throws SshError when the connection is gone (its forwards went with
  // it) or timeout passed.
  void stop_forward(uint64_t id, std::chrono::milliseconds timeout = std::chrono::seconds(15));

  // open_sftp: an SFTP session on this connection (term/ssh/sftp.hpp).
  std::shared_ptr<SftpClient> open_sftp(std::chrono::milliseconds timeout = std::chrono::seconds(15));

  const SshKey& server_key() const;
  bool alive() const;
  // close: ends the connection and its thread; every channel reports the end. Idempotent.
  void close();

 private:
  explicit SshConnection(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace qv::term
