// The connection's public API: connect and close, channel opens and remote forward requests, each
// posted to the I/O thread.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netdb.h>

#include <cerrno>
#include <utility>
#include <cstring>
#include <system_error>

#include "term/ssh/io.hpp"

namespace qv::term {

SshConnection::SshConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

SshConnection::~SshConnection() { close(); }

// The new thread does the whole connect and the event setup, then reports through the promise; the
// caller blocks on the future, so a failure is rethrown on the caller's own thread.
std::shared_ptr<SshConnection> SshConnection::connect(const ConnectOptions& opts) {
  libssh_init();
  auto impl = std::make_shared<Impl>();
  impl->keepalive = opts.keepalive;
  impl->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->wake_fd < 0) {
    // The connection owns opts.sock from the start of this call, so it is closed even though no
    // thread ever takes it over.
    if (opts.sock >= 0) ::close(opts.sock);
    throw std::system_error(errno, std::generic_category(), "eventfd");
  }
  auto ready = std::make_shared<std::promise<void>>();
  auto fut = ready->get_future();
  impl->io = std::thread([impl, opts, ready]() mutable {
    // close() compares the calling thread with this id, so that the I/O thread never tries to join
    // itself.
    impl->io_id = std::this_thread::get_id();
    try {
      connect_session(*impl, opts);
      impl->ev = ssh_event_new();
      if (!impl->ev) throw SshError(SshError::Kind::Protocol, "cannot create event");
      ssh_event_add_session(impl->ev, impl->s);
      // The callback has nothing to do: wake_fd becoming readable is enough to end the poll.
      ssh_event_add_fd(impl->ev, impl->wake_fd, POLLIN, [](socket_t, int, void*) { return 0; }, nullptr);
    } catch (...) {
      // Cleanup runs here, on the only thread that may call libssh, and before the exception is
      // published, so the caller sees the failure with everything already released.
      impl->shutdown_io();
      ready->set_exception(std::current_exception());
      return;
    }
    // Set once the event is complete, so a caller can post requests as soon as connect returns;
    // they wait for the loop to start.
    ready->set_value();
    impl->run();
  });
  try {
    fut.get();
  } catch (...) {
    // The thread is about to return, but it must be joined before the handle goes: destroying a
    // joinable std::thread terminates the process.
    impl->io.join();
    throw;
  }
  // The constructor is private, so std::make_shared cannot reach it.
  return std::shared_ptr<SshConnection>(new SshConnection(impl));
}

void SshConnection::close() {
  if (!impl_) return;
  auto impl = impl_;
  if (std::this_thread::get_id() == impl->io_id) {
    impl->stopping = true;  // the loop ends after this step; the thread is joined by the owner
    return;
  }
  {
    // Setting the flag under the mutex keeps a dispatcher that is just about to wait from missing
    // the notification.
    std::lock_guard lk(impl->mu);
    impl->stopping = true;
    impl->dispatch_cv.notify_all();
  }
  impl->wake();
  // After the first close the thread is no longer joinable, which makes a repeated call pass
  // through without effect.
  if (impl->io.joinable()) impl->io.join();
  if (impl->dispatcher.joinable()) {
    // A forward handler may itself close the connection; it runs on the dispatcher thread, which
    // cannot join itself and is detached instead.
    if (impl->dispatcher.get_id() == std::this_thread::get_id()) impl->dispatcher.detach();
    else impl->dispatcher.join();
  }
}

const SshKey& SshConnection::server_key() const { return impl_->server_key; }

// Turns false as soon as a stop is asked for, even while the I/O thread is still winding down.
bool SshConnection::alive() const { return !impl_->lost && !impl_->finished && !impl_->stopping; }

// Returns only after both the pty and the shell were granted; a refusal of either one throws.
std::shared_ptr<SshChannel> SshConnection::open_shell(const std::string& term, int cols, int rows,
                                                      std::chrono::milliseconds timeout) {
  ChannelRequest req;
  req.kind = ChannelRequest::Shell;
  req.term = term;
  req.cols = cols;
  req.rows = rows;
  return std::make_shared<SshChannel>(open_channel(impl_, req, timeout));
}

std::shared_ptr<SshChannel> SshConnection::open_exec(const std::string& command, std::chrono::milliseconds timeout) {
  ChannelRequest req;
  req.kind = ChannelRequest::Exec;
  req.command = command;
  return std::make_shared<SshChannel>(open_channel(impl_, req, timeout));
}

std::shared_ptr<SshChannel> SshConnection::open_direct_tcpip(const std::string& host, int port,
                                                             const std::string& orig_host, int orig_port,
                                                             std::chrono::milliseconds timeout) {
  ChannelRequest req;
  req.kind = ChannelRequest::Direct;
  req.host = host;
  req.port = port;
  req.orig_host = orig_host;
  req.orig_port = orig_port;
  return std::make_shared<SshChannel>(open_channel(impl_, req, timeout));
}

// sv[0] goes to the bridge and sv[1] to the caller. Only sv[0] is made non-blocking, since it is
// served by the I/O thread; the returned end is left blocking.
int SshConnection::open_tunnel(const std::string& host, int port, std::chrono::milliseconds timeout) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    throw std::system_error(errno, std::generic_category(), "socketpair");
  ::fcntl(sv[0], F_SETFL, ::fcntl(sv[0], F_GETFL) | O_NONBLOCK);
  ChannelRequest req;
  req.kind = ChannelRequest::Direct;
  req.host = host;
  req.port = port;
  req.orig_host = "127.0.0.1";
  try {
    open_channel(impl_, req, timeout, sv[0]);  // once open, the connection owns sv[0]
  } catch (...) {
    ::close(sv[0]);
    ::close(sv[1]);
    throw;
  }
  return sv[1];
}

// The handler is stored before accept_forwards is turned on, so the first channel let in already
// finds it. A second call replaces the earlier handler.
void SshConnection::set_forward_handler(ForwardHandler h) {
  {
    std::lock_guard lk(impl_->mu);
    impl_->forward_handler = std::move(h);
  }
  call_io<bool>(
      impl_,
      [](Impl& c) -> std::optional<bool> {
        c.accept_forwards = true;
        return true;
      },
      std::chrono::seconds(15));
}

int SshConnection::request_remote_forward(const std::string& bind, int port, std::chrono::milliseconds timeout) {
  return call_io<int>(
      impl_,
      [bind, port](Impl& c) -> std::optional<int> {
        int bound = 0;
        int rc = ssh_channel_listen_forward(c.s, bind.c_str(), port, &bound);
        // An empty result has the I/O thread run this step again later instead of waiting inside
        // libssh.
        if (rc == SSH_AGAIN) return std::nullopt;
        if (rc != SSH_OK) {
          if (!ssh_is_connected(c.s)) throw SshError(SshError::Kind::Lost, "transport lost");
          throw SshError(SshError::Kind::Request, "remote forward refused");
        }
        c.accept_forwards = true;
        // With port 0 the server picks one, and bound carries it: 0 asked and 40123 bound returns
        // 40123. When bound stays 0, as it may for a fixed port such as 8080, the requested port
        // is returned.
        return bound > 0 ? bound : port;
      },
      timeout, true);
}

// Withdraws only the server's listener; the route and its live connections stay until
// stop_forward.
void SshConnection::cancel_remote_forward(const std::string& bind, int port, std::chrono::milliseconds timeout) {
  call_io<bool>(
      impl_,
      [bind, port](Impl& c) -> std::optional<bool> {
        int rc = ssh_channel_cancel_forward(c.s, bind.c_str(), port);
        if (rc == SSH_AGAIN) return std::nullopt;
        if (rc != SSH_OK) throw SshError(SshError::Kind::Request, "cancel refused");
        return true;
      },
      timeout, true);
}

// ---------------------------------------------------------------------------------------------
// Forwards bridged by the I/O thread.

uint64_t SshConnection::forward_local(int listener, const std::string& host, int port,
                                      std::chrono::milliseconds open_timeout) {
  // Holds the listener until the I/O thread takes it. If the request never runs, dropping the last
  // reference closes the descriptor, which keeps the promise that the connection owns it even when
  // this throws.
  struct Owned {
    int fd = -1;
    ~Owned() {
      if (fd >= 0) ::close(fd);
    }
  };
  auto owned = std::make_shared<Owned>();
  owned->fd = listener;
  ::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK);
  uint64_t id = impl_->next_forward++;
  call_io<bool>(
      impl_,
      [owned, id, host, port, open_timeout](Impl& c) -> std::optional<bool> {
        // Leaves -1 behind, so Owned does not close a descriptor that now belongs to the listener
        // list.
        int fd = std::exchange(owned->fd, -1);
        c.listeners.push_back(Impl::Listener{id, fd, host, port, open_timeout});
        ssh_event_add_fd(c.ev, fd, POLLIN, [](socket_t, int, void*) { return 0; }, nullptr);
        c.activity = true;  // connections may already wait
        return true;
      },
      std::chrono::seconds(15));
  return id;
}

uint64_t SshConnection::forward_remote(int server_port, const std::string& host, int port,
                                       std::chrono::milliseconds connect_timeout) {
  Impl::Route route{impl_->next_forward++, {}, connect_timeout};
  // Resolved here, on the caller's thread: the I/O thread never waits for a name server. A name
  // that does not resolve leaves no target, and each connection to the forward is then refused.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &res) == 0) {
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
      sockaddr_storage a{};
      // Copied out because freeaddrinfo releases the list. step_connect tries the targets in this
      // order under one shared deadline, so a name with two addresses falls back to the second
      // when the first fails in time.
      std::memcpy(&a, ai->ai_addr, ai->ai_addrlen);
      route.targets.emplace_back(a, socklen_t(ai->ai_addrlen));
    }
    ::freeaddrinfo(res);
  }
  call_io<bool>(
      impl_,
      [route, server_port](Impl& c) -> std::optional<bool> {
        // The replaced forward's id is then no longer live: its connects still under way end at
        // their next step, while connections already bridged are not touched here.
        c.routes[server_port] = route;  // a later forward on the same port takes it over
        c.accept_forwards = true;
        return true;
      },
      std::chrono::seconds(15));
  return route.id;
}

// Posted to the I/O thread because the listeners, routes and channels it changes are used there
// without a lock.
void SshConnection::stop_forward(uint64_t id, std::chrono::milliseconds timeout) {
  call_io<bool>(
      impl_,
      [id](Impl& c) -> std::optional<bool> {
        c.stop_forward(id);
        return true;
      },
      timeout);
}

}  // namespace qv::term
