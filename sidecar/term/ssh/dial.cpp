// Dial, host keys and sign-in: the connect sequence of a connection, run on its I/O thread.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "term/ssh/hostkeys.hpp"
#include "term/ssh/io.hpp"

namespace qv::term {

// Safe to call again from another thread: call_once runs ssh_init a single time, and a caller
// arriving during that run waits until it has finished.
void libssh_init() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

std::string ssh_err(ssh_session s) {
  // The text belongs to the session and a later libssh call may replace it, so it is copied into a
  // std::string here.
  const char* e = ssh_get_error(s);
  return e ? e : "ssh error";
}

namespace {

// Leaving out the first letter lets one search match both "Timeout" and "timeout". The text is
// examined because libssh reports timeouts through the same error codes as other failures.
bool looks_like_timeout(const std::string& msg) {
  return msg.find("imeout") != std::string::npos || msg.find("timed out") != std::string::npos;
}

// dial: a connected, blocking TCP socket to host:port within the time limit.
int dial(const std::string& host, int port, std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // Both IPv4 and IPv6 addresses are wanted; the loop below tries them in the resolver's order.
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  std::string ps = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), ps.c_str(), &hints, &res);
  if (rc != 0 || !res) {
    // With EAI_SYSTEM the reason is in errno rather than in the resolver code, hence the separate
    // error kind.
    if (rc == EAI_SYSTEM) throw SshError(SshError::Kind::Os, "resolve failed", errno);
    throw SshError(SshError::Kind::Dns, std::string("name resolution failed: ") + gai_strerror(rc));
  }
  // One deadline is shared by the addresses, and it starts once the name is resolved. With a 5000
  // ms limit, a first address refused after 200 ms leaves 4800 ms for the second.
  auto deadline = Clock::now() + timeout;
  int last_errno = 0;
  // all_refused starts true and is cleared by any other kind of failure, so Refused is reported
  // only when each address tried answered ECONNREFUSED.
  bool timed_out = false, all_refused = true;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    // Non-blocking mode makes connect return EINPROGRESS at once, so that poll can bound the wait.
    // SOCK_CLOEXEC keeps the descriptor out of programs started by exec.
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last_errno = errno;
      all_refused = false;
      continue;
    }
    int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (r != 0 && errno == EINPROGRESS) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd pfd{fd, POLLOUT, 0};
      // With no time left, poll is skipped and the result counts as a timeout; a negative value
      // passed to poll would wait without limit.
      int pr = left > 0 ? ::poll(&pfd, 1, int(left)) : 0;
      if (pr == 0) {
        ::close(fd);
        timed_out = true;
        all_refused = false;
        // The shared deadline has passed, so the remaining addresses are not tried.
        break;
      }
      // Writability only says that the attempt has ended. SO_ERROR tells how: 0 for connected,
      // otherwise the error number.
      int soerr = 0;
      socklen_t sl = sizeof soerr;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
      r = soerr == 0 ? 0 : -1;
      // Puts the delayed error where an immediate connect failure leaves it, so both cases share
      // the failure path below.
      errno = soerr;
    }
    if (r == 0) {
      ::freeaddrinfo(res);
      // Only O_NONBLOCK is cleared and the other flags are kept, because the caller is promised a
      // blocking socket.
      int fl = ::fcntl(fd, F_GETFL);
      ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
      // Turns off Nagle's algorithm, which could otherwise hold back small writes such as single
      // keystrokes.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    // Saved before close, which may overwrite errno.
    last_errno = errno;
    if (last_errno != ECONNREFUSED) all_refused = false;
    ::close(fd);
  }
  ::freeaddrinfo(res);
  // A timeout takes precedence over errors from earlier addresses; the final throw reports just
  // the last error seen.
  if (timed_out) throw SshError(SshError::Kind::Timeout, "connect timed out");
  if (all_refused) throw SshError(SshError::Kind::Refused, "connection refused", ECONNREFUSED);
  throw SshError(SshError::Kind::Os, std::string("connect failed: ") + std::strerror(last_errno), last_errno);
}

void set_timeout(ssh_session s, std::chrono::milliseconds t) {
  // libssh takes the limit as two options, whole seconds and the remaining microseconds: 1500 ms
  // becomes 1 and 500000.
  long sec = long(t.count() / 1000);
  long usec = long((t.count() % 1000) * 1000);
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &sec);
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &usec);
}

// CIPHERS: libssh's default ciphers with AES-GCM ahead of chacha20-poly1305. Both ends then run
// AES through OpenSSL's AES-NI code, which costs the server and us far less per byte than
// chacha20-poly1305 (a bulk transfer runs about a third faster); servers without AES-GCM still
// get chacha20-poly1305 or AES-CTR.
const char* CIPHERS =
    "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr";

const char* DEFAULT_HOSTKEYS =
    "ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,rsa-sha2-512,rsa-sha2-256";

// hostkey_order: the default host-key algorithms with those of the stored key types first, so a
// server with several keys presents one we can check.
std::string hostkey_order(const std::vector<std::pair<std::string, std::string>>& stored) {
  // first collects the algorithms matching stored keys and all holds the defaults. The result is
  // first followed by the rest of all, without duplicates, so a stored type changes the preference
  // but removes nothing.
  std::vector<std::string> first, all;
  std::string d = DEFAULT_HOSTKEYS;
  for (size_t i = 0; i < d.size();) {
    size_t j = d.find(',', i);
    if (j == std::string::npos) j = d.size();
    all.push_back(d.substr(i, j - i));
    i = j + 1;
  }
  for (auto& [type, blob] : stored) {
    std::vector<std::string> algs;
    // A stored RSA key has the type "ssh-rsa", but the negotiated names state the signature hash.
    // One stored RSA key therefore moves both names forward, giving
    // "rsa-sha2-512,rsa-sha2-256,ssh-ed25519,...". Types outside the defaults are ignored.
    if (type == "ssh-rsa") algs = {"rsa-sha2-512", "rsa-sha2-256"};
    else algs = {type};
    for (auto& a : algs)
      if (std::find(all.begin(), all.end(), a) != all.end() && std::find(first.begin(), first.end(), a) == first.end())
        first.push_back(a);
  }
  std::string out;
  for (auto& a : first) out += (out.empty() ? "" : ",") + a;
  for (auto& a : all)
    if (std::find(first.begin(), first.end(), a) == first.end()) out += (out.empty() ? "" : ",") + a;
  return out;
}

}  // namespace


// Order matters: options are set before ssh_connect, and the host key is checked before any
// credential is sent. Failures are thrown, with c.sock and c.s already stored in c by then, and
// success leaves the session non-blocking.
void connect_session(SshConnection::Impl& c, const ConnectOptions& o) {
  auto t_start = Clock::now();
  if (o.sock >= 0) {
    c.sock = o.sock;
  } else {
    c.sock = dial(o.host, o.port, o.connect_timeout);
  }
  c.s = ssh_new();
  if (!c.s) throw SshError(SshError::Kind::Protocol, "cannot create session");
  int zero = 0;
  // Stops libssh from applying the user's and the system's ssh configuration files, which could
  // override the options set here.
  ssh_options_set(c.s, SSH_OPTIONS_PROCESS_CONFIG, &zero);
  ssh_options_set(c.s, SSH_OPTIONS_HOST, o.host.c_str());
  int port = o.port;
  ssh_options_set(c.s, SSH_OPTIONS_PORT, &port);
  ssh_options_set(c.s, SSH_OPTIONS_USER, o.username.c_str());
  socket_t fd = c.sock;
  // libssh uses this connected socket instead of opening its own; the host and port options do not
  // cause a second dial.
  ssh_options_set(c.s, SSH_OPTIONS_FD, &fd);
  // Never read the user's own SSH files: no known_hosts, no identities, no agent.
  ssh_options_set(c.s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(c.s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  ssh_options_set(c.s, SSH_OPTIONS_IDENTITY_AGENT, "/dev/null");
  // The same name serves the lookup, the policy and the mismatch error. Without a lookup_name,
  // host "db" on port 2222 is looked up as "[db]:2222".
  std::string kh_name = o.lookup_name ? *o.lookup_name : host_spec(o.host, o.port);
  std::shared_ptr<KnownHosts> store = o.host_keys ? o.host_keys : std::make_shared<KnownHosts>();
  auto stored = store->keys_for(kh_name);
  std::string order = hostkey_order(stored);
  ssh_options_set(c.s, SSH_OPTIONS_HOSTKEYS, order.c_str());
  ssh_options_set(c.s, SSH_OPTIONS_CIPHERS_C_S, CIPHERS);
  ssh_options_set(c.s, SSH_OPTIONS_CIPHERS_S_C, CIPHERS);
  ssh_set_counters(c.s, &c.socket_bytes, nullptr);
  ssh_set_blocking(c.s, 1);

  // This limit covers ssh_connect, which on a connected socket does the banner exchange and the
  // key exchange.
  set_timeout(c.s, o.banner_timeout);
  if (ssh_connect(c.s) != SSH_OK) {
    std::string msg = ssh_err(c.s);
    // Elapsed time is a second test for error texts that do not mention a timeout. It counts from
    // before the dial, so both limits are added.
    if (looks_like_timeout(msg) || Clock::now() - t_start >= o.banner_timeout + o.connect_timeout)
      throw SshError(SshError::Kind::Timeout, "SSH handshake timed out");
    throw SshError(SshError::Kind::Protocol, "SSH handshake failed: " + msg);
  }

  ssh_key srv = nullptr;
  if (ssh_get_server_publickey(c.s, &srv) != SSH_OK || !srv) throw SshError(SshError::Kind::Protocol, "no host key");
  c.server_key = SshKey(srv);
  std::string type = c.server_key.type_name();
  // A name may have several stored keys of one type. Any equal blob ends the search as a match;
  // without one, the last key of that type remains and is the expected key in the mismatch error.
  std::optional<std::string> same_type;
  for (auto& [t, blob] : stored)
    if (t == type) {
      same_type = blob;
      if (blob == c.server_key.public_blob()) break;
    }
  // No key of the presented type is stored, so the policy decides: returning accepts the key and
  // throwing ends the connect. A differing key of the same type never reaches the policy.
  if (!same_type) {
    if (o.policy) o.policy->missing_host_key(*store, kh_name, c.server_key);
    else RejectUnknownPolicy().missing_host_key(*store, kh_name, c.server_key);
  } else if (*same_type != c.server_key.public_blob()) {
    throw HostKeyMismatch(kh_name, fingerprint_of_blob(*same_type), fingerprint(c.server_key));
  }

  set_timeout(c.s, o.auth_timeout);
  bool ok = false;
  std::string last;
  // Returns quietly when the server refuses the method or wants a further one, so the next can be
  // tried. SSH_AUTH_ERROR throws, since the exchange itself failed.
  auto auth_fail = [&](int rc) {
    if (rc == SSH_AUTH_ERROR) {
      std::string msg = ssh_err(c.s);
      if (looks_like_timeout(msg)) throw SshError(SshError::Kind::Timeout, "authentication timed out");
      if (!ssh_is_connected(c.s)) throw SshError(SshError::Kind::Lost, "connection lost during authentication");
      throw SshError(SshError::Kind::Protocol, "authentication error: " + msg);
    }
  };
  if (o.key && o.key->valid()) {
    int rc = ssh_userauth_publickey(c.s, nullptr, o.key->raw());
    if (rc == SSH_AUTH_SUCCESS) ok = true;
    else auth_fail(rc);
  }
  // Reached when there is no usable key or the key alone did not complete the sign-in.
  if (!ok && o.password) {
    int rc = ssh_userauth_password(c.s, nullptr, o.password->c_str());
    if (rc == SSH_AUTH_SUCCESS) ok = true;
    else auth_fail(rc);
  }
  if (!ok) throw SshError(SshError::Kind::Auth, "authentication failed");

  // From here on, libssh calls that would wait return SSH_AGAIN instead, so the I/O thread is not
  // held up by one of them.
  ssh_set_blocking(c.s, 0);
}

}  // namespace qv::term
