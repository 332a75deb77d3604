// The port-forwarding runtime. Each rule is a Handle whose shared state the threads keep alive; a
// thread never outlives its bounded join by more than one wait step (SELECT_TIMEOUT), because every
// blocking call it makes is woken by the stop (listener and sockets shut down, channels closed).
#include "term/forward.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/core/demangle.hpp>

#include "core/logging.hpp"
#include "core/pyrules.hpp"
#include "term/registry.hpp"
#include "term/ssh/connection.hpp"

namespace qv::term::forwarding {

ojson ForwardStatus::json() const {
  ojson j = ojson::object();
  j["label"] = label;
  j["type"] = type;
  j["ok"] = ok;
  j["error"] = error ? ojson(*error) : ojson(nullptr);
  return j;
}

// A thread that can be joined with a time limit: after the limit it is left to end on its own (it
// holds what it uses), never waited for without bound.
class BoundedThread {
 public:
  template <class F>
  explicit BoundedThread(F fn) : done_(std::make_shared<Done>()) {
    t_ = std::thread([fn = std::move(fn), d = done_]() mutable {
      try {
        fn();
      } catch (...) {
      }
      std::lock_guard lk(d->m);
      d->flag = true;
      d->cv.notify_all();
    });
  }
  ~BoundedThread() {
    if (t_.joinable()) t_.detach();
  }
  void join_for(std::chrono::milliseconds limit) {
    if (!t_.joinable()) return;
    if (t_.get_id() == std::this_thread::get_id()) {
      t_.detach();
      return;
    }
    std::unique_lock lk(done_->m);
    bool ended = done_->cv.wait_for(lk, limit, [&] { return done_->flag; });
    lk.unlock();
    if (ended) t_.join();
    else t_.detach();
  }

 private:
  struct Done {
    std::mutex m;
    std::condition_variable cv;
    bool flag = false;
  };
  std::shared_ptr<Done> done_;
  std::thread t_;
};

namespace {

auto logger() { return log::get("quorvane.term"); }

std::string text_of(const ojson& v) {
  if (v.is_null()) return "";
  return v.is_string() ? v.get<std::string>() : str_of(v);
}

int port_of(const ojson& v) {
  auto n = to_int(v);
  if (!n) throw std::invalid_argument("port");
  return int(*n);
}

void shut(int fd) {
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace

// Handle: the common base of running rules: the transport, the label, the stop event, the live
// (socket, channel) pairs and the pump threads.
class Handle : public Part, public std::enable_shared_from_this<Handle> {
 public:
  Handle(std::shared_ptr<SshConnection> transport, std::string label)
      : transport(std::move(transport)), label(std::move(label)) {}
  virtual void stop() noexcept = 0;
  void close() noexcept override { stop(); }

  std::shared_ptr<SshConnection> transport;
  std::string label;
  std::atomic<bool> stopping{false};
  // write_timeout: a write to the socket that makes no progress this long ends the connection.
  std::optional<std::chrono::milliseconds> write_timeout;

  // spawn_pump: takes ownership of the pair; closed at once when the rule is stopping.
  void spawn_pump(int sock, std::shared_ptr<SshChannel> ch) {
    std::unique_lock lk(mu_);
    if (stopping) {
      lk.unlock();
      ch->close();
      shut(sock);
      ::close(sock);
      return;
    }
    live_.emplace(sock, ch);
    auto self = shared_from_this();
    // The thread starts inside the constructor; what it touches under mu_ waits for the unlock.
    pumps_.push_back(std::make_unique<BoundedThread>([self, sock, ch] { self->pump(sock, ch); }));
  }

 protected:
  // close_conns: wakes every live pump (its socket shut down, its channel closed); the pump closes
  // its own socket once it has left the live set.
  void close_conns() {
    std::lock_guard lk(mu_);
    for (auto& [sock, ch] : live_) {
      shut(sock);
      try {
        ch->close();
      } catch (...) {
      }
    }
  }
  void join_pumps() {
    std::vector<std::unique_ptr<BoundedThread>> ts;
    {
      std::lock_guard lk(mu_);
      ts.swap(pumps_);
    }
    for (auto& t : ts) t->join_for(JOIN_TIMEOUT);
  }
  // begin_stop: true for the first caller only.
  bool begin_stop() { return !stopping.exchange(true); }

 private:
  // pump: moves bytes both ways without ever blocking one direction on the other. A socket's end is
  // passed on as the channel's end of data once every queued byte is out, and the pump goes on
  // until the channel ends too, so a connection's last bytes are never dropped; the channel's end
  // (after its bytes reached the socket) ends the pump.
  void pump(int sock, std::shared_ptr<SshChannel> ch) {
    try {
      ch->setblocking(false);
      std::string buf(RECV_SIZE, '\0');
      std::string to_ch, to_sock;
      bool sock_eof = false;
      auto stalled_since = std::chrono::steady_clock::now();
      while (!stopping) {
        if (!to_ch.empty()) {
          to_ch.erase(0, ch->send(to_ch));
          if (to_ch.empty() && sock_eof) ch->shutdown_write();
        }
        short sev = short((to_ch.empty() && !sock_eof ? POLLIN : 0) | (to_sock.empty() ? 0 : POLLOUT));
        pollfd fds[2] = {{sev ? sock : -1, sev, 0}, {to_sock.empty() ? ch->fileno() : -1, POLLIN, 0}};
        int wait_ms = to_ch.empty() ? int(SELECT_TIMEOUT.count()) : 2;
        int r = ::poll(fds, 2, wait_ms);
        if (r < 0) {
          if (errno == EINTR) continue;
          break;
        }
        // The two directions never wait on each other: a peer that blocks writing to us while we
        // write to it (an echo) is read even while our own write is pending.
        bool had_to_sock = !to_sock.empty();
        if (had_to_sock && fds[0].revents) {
          ssize_t w = ::send(sock, to_sock.data(), to_sock.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
          if (w > 0) {
            to_sock.erase(0, size_t(w));
            stalled_since = std::chrono::steady_clock::now();
          }
        }
        if (had_to_sock && !to_sock.empty() && write_timeout &&
            std::chrono::steady_clock::now() - stalled_since > *write_timeout)
          break;
        if ((sev & POLLIN) && fds[0].revents) {
          ssize_t n = ::recv(sock, buf.data(), buf.size(), MSG_DONTWAIT);
          if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
          if (n == 0) {
            sock_eof = true;
            if (to_ch.empty()) ch->shutdown_write();
          } else if (n > 0) {
            to_ch.assign(buf.data(), size_t(n));
          }
        }
        if (fds[1].revents) {
          std::string data;
          try {
            data = ch->recv(RECV_SIZE);
          } catch (const ChannelTimeout&) {
            continue;  // no data after all
          }
          if (data.empty()) break;  // end of stream (every earlier byte already reached the socket)
          to_sock = std::move(data);
          stalled_since = std::chrono::steady_clock::now();
        }
      }
    } catch (const std::exception& e) {
      logger()->debug("pump da conexão encerrado por {}", boost::core::demangle(typeid(e).name()));
    }
    {
      std::lock_guard lk(mu_);
      auto it = live_.find(sock);
      if (it != live_.end()) live_.erase(it);
    }
    try {
      ch->close();
    } catch (...) {
    }
    shut(sock);
    ::close(sock);
  }

  std::mutex mu_;
  std::map<int, std::shared_ptr<SshChannel>> live_;
  std::vector<std::unique_ptr<BoundedThread>> pumps_;
};

namespace {

// ---------------------------------------------------------------------------------------------
// Local rules

class LocalForwardHandle : public Handle {
 public:
  LocalForwardHandle(std::shared_ptr<SshConnection> t, std::string label, int listener, std::string dest_host,
                     int dest_port, int effective_port)
      : Handle(std::move(t), std::move(label)),
        dest_host(std::move(dest_host)),
        dest_port(dest_port),
        effective_port(effective_port),
        listener_(listener) {}
  ~LocalForwardHandle() override {
    if (listener_ >= 0) ::close(listener_);
  }

  void start() {
    auto self = std::static_pointer_cast<LocalForwardHandle>(shared_from_this());
    accept_thread_ = std::make_unique<BoundedThread>([self] { self->accept_loop(); });
  }

  void stop() noexcept override {
    if (!begin_stop()) return;
    // Shutting the listener down wakes the accept thread at once and frees the port.
    shut(listener_);
    close_conns();
    if (accept_thread_) accept_thread_->join_for(JOIN_TIMEOUT);
    {
      std::lock_guard lk(listener_mu_);
      if (listener_ >= 0) ::close(listener_);
      listener_ = -1;
    }
    join_pumps();
  }

  std::string dest_host;
  int dest_port;
  int effective_port;

 private:
  void accept_loop() {
    int lfd;
    {
      std::lock_guard lk(listener_mu_);
      lfd = listener_;
    }
    while (!stopping) {
      pollfd p{lfd, POLLIN, 0};
      int r = ::poll(&p, 1, int(SELECT_TIMEOUT.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return;
      if (r == 0) continue;  // time-out: test the stop event again
      if (stopping) return;
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      int c = ::accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
        return;  // the listener was closed
      }
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      char host[NI_MAXHOST] = "", serv[NI_MAXSERV] = "";
      ::getnameinfo(reinterpret_cast<sockaddr*>(&peer), len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV);
      std::shared_ptr<SshChannel> ch;
      try {
        ch = transport->open_direct_tcpip(dest_host, dest_port, host, std::atoi(serv));
      } catch (const std::exception&) {
        ::close(c);
        continue;
      }
      spawn_pump(c, std::move(ch));
    }
  }

  std::mutex listener_mu_;
  int listener_;
  std::unique_ptr<BoundedThread> accept_thread_;
};

ForwardStatus failed(const std::string& label, const std::string& type, const std::string& code) {
  return ForwardStatus{label, type, false, code};
}

std::pair<HandlePtr, ForwardStatus> start_local(const std::shared_ptr<SshConnection>& t, const ojson& rule,
                                                const std::string& label) {
  std::string bind = text_of(rule.value("bound_address", ojson()));
  if (bind.empty()) bind = "127.0.0.1";
  if (!is_loopback_bind(bind)) return {nullptr, failed(label, "L", "bind_refused_non_loopback")};
  int lport = port_of(rule.value("local_port", ojson()));
  std::string dest_host = text_of(rule.value("hostname", ojson()));
  int dest_port = port_of(rule.value("remote_port", ojson()));

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  std::string service = std::to_string(lport);
  if (lport < 0 || lport > 65535 || ::getaddrinfo(bind.c_str(), service.c_str(), &hints, &res) != 0 || !res) {
    if (res) ::freeaddrinfo(res);
    return {nullptr, failed(label, "L", "bind_failed")};
  }
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int err = 0;
  if (fd < 0) {
    err = errno;
  } else {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, LISTEN_BACKLOG) != 0) err = errno;
  }
  ::freeaddrinfo(res);
  if (err) {
    if (fd >= 0) ::close(fd);
    std::string code = err == EADDRINUSE ? "bind_in_use" : (err == EACCES || err == EPERM) ? "permission_denied" : "bind_failed";
    return {nullptr, failed(label, "L", code)};
  }
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int eff = a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
                                    : ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  auto h = std::make_shared<LocalForwardHandle>(t, label, fd, dest_host, dest_port, eff);
  h->start();
  return {h, ForwardStatus{label, "L", true, std::nullopt}};
}

// ---------------------------------------------------------------------------------------------
// Remote rules

class RemoteForwardHandle;

// Dispatcher: one per transport; routes each incoming forwarded channel by its server-side port.
struct Dispatcher {
  std::mutex lock;
  std::map<int, std::weak_ptr<RemoteForwardHandle>> routes;
  void dispatch(std::shared_ptr<SshChannel> ch, int server_port);
};

std::mutex g_dispatchers_mu;
// Keyed by transport identity; each entry remembers its transport weakly, so a dispatcher lives
// exactly as long as the transport whose handler holds it.
std::map<const SshConnection*, std::pair<std::weak_ptr<SshConnection>, std::weak_ptr<Dispatcher>>> g_dispatchers;

std::shared_ptr<Dispatcher> dispatcher_for(const std::shared_ptr<SshConnection>& t) {
  std::lock_guard lk(g_dispatchers_mu);
  for (auto it = g_dispatchers.begin(); it != g_dispatchers.end();) {
    if (it->second.first.expired() || it->second.second.expired()) it = g_dispatchers.erase(it);
    else ++it;
  }
  auto it = g_dispatchers.find(t.get());
  if (it != g_dispatchers.end()) {
    auto c = it->second.first.lock();
    if (c == t)
      if (auto d = it->second.second.lock()) return d;
  }
  auto d = std::make_shared<Dispatcher>();
  t->set_forward_handler([d](std::shared_ptr<SshChannel> ch, const std::string&, int, int server_port) {
    d->dispatch(std::move(ch), server_port);
  });
  g_dispatchers[t.get()] = {t, d};
  return d;
}

class RemoteForwardHandle : public Handle {
 public:
  RemoteForwardHandle(std::shared_ptr<SshConnection> t, std::string label, std::string bind, int remote_port,
                      std::string local_host, int local_port)
      : Handle(std::move(t), std::move(label)),
        bind(std::move(bind)),
        remote_port(remote_port),
        effective_remote_port(remote_port),
        local_host(std::move(local_host)),
        local_port(local_port) {
    write_timeout = LOCAL_CONNECT_TIMEOUT;
  }

  void stop() noexcept override {
    if (!begin_stop()) return;
    if (auto d = dispatcher.lock()) {
      std::lock_guard lk(d->lock);
      auto it = d->routes.find(effective_remote_port);
      if (it != d->routes.end() && it->second.lock().get() == this) d->routes.erase(it);
    }
    try {
      transport->cancel_remote_forward(bind, effective_remote_port, JOIN_TIMEOUT);
    } catch (...) {
    }
    close_conns();
    join_pumps();
  }

  // open_conn: connects to the local target and pumps; on the connection's dispatcher thread.
  void open_conn(std::shared_ptr<SshChannel> ch) {
    if (stopping) {
      ch->close();
      return;
    }
    int fd = connect_local();
    if (fd < 0) {
      ch->close();
      return;
    }
    spawn_pump(fd, std::move(ch));
  }

  std::string bind;
  int remote_port;
  int effective_remote_port;
  std::string local_host;
  int local_port;
  std::weak_ptr<Dispatcher> dispatcher;

 private:
  // connect_local: a TCP connection to (local_host, local_port) within LOCAL_CONNECT_TIMEOUT, which
  // stays as the socket's send and receive time-out; -1 on failure.
  int connect_local() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string service = std::to_string(local_port);
    if (::getaddrinfo(local_host.c_str(), service.c_str(), &hints, &res) != 0) return -1;
    int ok_fd = -1;
    auto deadline = std::chrono::steady_clock::now() + LOCAL_CONNECT_TIMEOUT;
    for (addrinfo* ai = res; ai && ok_fd < 0; ai = ai->ai_next) {
      int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) continue;
      int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
      if (r != 0 && errno == EINPROGRESS) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLOUT, 0};
        int soerr = ETIMEDOUT;
        if (left.count() > 0 && ::poll(&p, 1, int(left.count())) == 1) {
          socklen_t sl = sizeof soerr;
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
        }
        r = soerr == 0 ? 0 : -1;
      }
      if (r != 0) {
        ::close(fd);
        continue;
      }
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      timeval tv{long(LOCAL_CONNECT_TIMEOUT.count() / 1000), 0};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ok_fd = fd;
    }
    ::freeaddrinfo(res);
    return ok_fd;
  }
};

void Dispatcher::dispatch(std::shared_ptr<SshChannel> ch, int server_port) {
  std::shared_ptr<RemoteForwardHandle> h;
  {
    std::lock_guard lk(lock);
    auto it = routes.find(server_port);
    if (it != routes.end()) h = it->second.lock();
  }
  if (!h) {
    ch->close();
    return;
  }
  h->open_conn(std::move(ch));
}

std::pair<HandlePtr, ForwardStatus> start_remote(const std::shared_ptr<SshConnection>& t, const ojson& rule,
                                                 const std::string& label) {
  std::string bind = text_of(rule.value("bound_address", ojson()));
  if (bind.empty()) bind = "127.0.0.1";
  std::string local_host = text_of(rule.value("hostname", ojson()));
  if (local_host.empty()) local_host = "127.0.0.1";
  int local_port = port_of(rule.value("local_port", ojson()));
  int remote_port = port_of(rule.value("remote_port", ojson()));
  auto h = std::make_shared<RemoteForwardHandle>(t, label, bind, remote_port, local_host, local_port);
  auto d = dispatcher_for(t);
  h->dispatcher = d;
  int got;
  try {
    got = t->request_remote_forward(bind, remote_port);
  } catch (const std::exception&) {
    return {nullptr, failed(label, "R", "remote_forward_refused")};
  }
  h->effective_remote_port = got > 0 ? got : remote_port;
  {
    std::lock_guard lk(d->lock);
    d->routes[h->effective_remote_port] = h;  // a later rule on the same port replaces the route
  }
  return {h, ForwardStatus{label, "R", true, std::nullopt}};
}

}  // namespace

std::pair<HandlePtr, ForwardStatus> start_forward(const std::shared_ptr<SshConnection>& transport, const ojson& rule) {
  std::string label, type;
  try {
    label = rule.is_object() ? text_of(rule.value("label", ojson())) : "";
    type = rule.is_object() ? text_of(rule.value("pf_type", ojson())) : "";
  } catch (...) {
  }
  try {
    if (!transport || !rule.is_object()) throw std::invalid_argument("rule");
    if (type == "L") return start_local(transport, rule, label);
    if (type == "R") return start_remote(transport, rule, label);
    return {nullptr, failed(label, type.empty() ? "?" : type, "unsupported")};
  } catch (...) {
    return {nullptr, failed(label, type.empty() ? "?" : type, "forward_failed")};
  }
}

std::vector<std::shared_ptr<Part>> Started::parts() const { return {handles.begin(), handles.end()}; }

ojson Started::statuses_json() const {
  ojson a = ojson::array();
  for (auto& s : statuses) a.push_back(s.json());
  return a;
}

Started start_all(const std::shared_ptr<SshConnection>& transport, const std::vector<ojson>& rules) {
  Started out;
  for (auto& r : rules) {
    auto [h, st] = start_forward(transport, r);
    if (h) out.handles.push_back(h);
    out.statuses.push_back(std::move(st));
  }
  return out;
}

void stop(const HandlePtr& h) noexcept {
  if (h) h->stop();
}

void stop_all(const std::vector<HandlePtr>& handles) noexcept {
  for (auto& h : handles) stop(h);
}

std::optional<int> local_port_of(const HandlePtr& h) {
  if (auto l = std::dynamic_pointer_cast<LocalForwardHandle>(h)) return l->effective_port;
  return std::nullopt;
}

std::optional<int> remote_port_of(const HandlePtr& h) {
  if (auto r = std::dynamic_pointer_cast<RemoteForwardHandle>(h)) return r->effective_remote_port;
  return std::nullopt;
}

}  // namespace qv::term::forwarding
