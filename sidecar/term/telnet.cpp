/*
 * Runs the client side of Telnet over a TCP socket that is non-blocking throughout; waiting is
 * done with poll, as timeout_ allows. Received bytes pass through parse, which separates terminal
 * data from commands and hands option requests to negotiate. Replies collect in out_, which recv
 * and send both flush before doing their own work, so a reply is never overtaken by later input
 * from send. Input that needs escaping or line-end conversion also goes through out_, and
 * input_left_ and pending_ack_ keep track of it until it has left.
 */
#include "term/telnet.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <system_error>

#include "core/logging.hpp"
#include "core/pyrules.hpp"

namespace qv::term {

using namespace telnet;

namespace {

// Options we agree to perform ourselves; the next function lists those we let the server perform.
// ECHO is only in the second list, so a server asking us to echo is refused.
bool local_supported(uint8_t opt) { return opt == SGA || opt == TTYPE || opt == NAWS || opt == BINARY; }
bool remote_supported(uint8_t opt) { return opt == ECHO || opt == SGA || opt == BINARY; }

// A negative time becomes -1, which poll takes as no limit; 0.5 becomes 500, and anything under a
// millisecond becomes 0, an immediate check.
int poll_ms(double seconds) { return seconds < 0 ? -1 : static_cast<int>(seconds * 1000); }

// wait_fd: waits until fd is ready for events or ms pass; true when ready.
bool wait_fd(int fd, short events, int ms) {
  // An error or hang-up on the socket also makes poll return a positive count, so true means only
  // that the next socket call will not wait; that call reports the error.
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

bool is_space_byte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// ends_with_prompt: the tail ends with one of the words, optional white space, ":" and optional
// white space (case-insensitive).
bool ends_with_prompt(std::string_view tail, std::initializer_list<std::string_view> words) {
  // Works backwards from the end: for "Router Login : " it skips the space, takes the colon, skips
  // the space before it and then compares the last five letters with "login".
  size_t e = tail.size();
  while (e > 0 && is_space_byte(tail[e - 1])) --e;
  if (e == 0 || tail[e - 1] != ':') return false;
  --e;
  while (e > 0 && is_space_byte(tail[e - 1])) --e;
  for (auto w : words) {
    // Only the end of the text is compared, so anything may stand before the word. The words
    // themselves must be given in lower case, as only the tail is folded.
    if (e < w.size()) continue;
    bool eq = true;
    for (size_t i = 0; i < w.size() && eq; ++i) {
      char c = tail[e - w.size() + i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      eq = c == w[i];
    }
    if (eq) return true;
  }
  return false;
}

// Inside a Telnet stream a data byte of 255 has to be sent twice, or the receiver would take it as
// the start of a command.
std::string double_iac(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 4);
  for (char c : s) {
    out.push_back(c);
    if (static_cast<uint8_t>(c) == IAC) out.push_back(c);
  }
  return out;
}

int connect_one(const addrinfo* ai, double timeout) {
  // The socket is non-blocking from the start so that connect returns at once and the wait can be
  // limited by the timeout.
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
  if (rc != 0 && errno != EINPROGRESS) {
    // errno is saved first because close may overwrite it.
    int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category(), "connect");
  }
  if (rc != 0) {
    if (!wait_fd(fd, POLLOUT, poll_ms(timeout))) {
      ::close(fd);
      throw ConnectTimeout();
    }
    // Writable means only that the connection attempt has ended; SO_ERROR tells whether it
    // succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      ::close(fd);
      throw std::system_error(err, std::generic_category(), "connect");
    }
  }
  return fd;
}

}  // namespace

TelnetChannel::TelnetChannel(const std::string& address, int port, int cols, int rows, double connect_timeout)
    : cols_(cols == 0 ? 80 : cols), rows_(rows == 0 ? 24 : rows) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(address.c_str(), service.c_str(), &hints, &res);
  if (rc != 0 || !res) throw ResolveError("name resolution failed");
  std::exception_ptr last;
  // Addresses are tried in the resolver's order until one connects. The timeout applies to each of
  // them, so a name with three silent addresses can take three times as long.
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    try {
      sock_ = connect_one(ai, connect_timeout);
      break;
    } catch (...) {
      last = std::current_exception();
    }
  }
  ::freeaddrinfo(res);
  // The address list was not empty, so without a socket at least one attempt has failed and `last`
  // holds the error of the final one.
  if (sock_ < 0) std::rethrow_exception(last);
  // Keystrokes are tiny writes; without this option the kernel could hold them back while earlier
  // data awaits its acknowledgement.
  int one = 1;
  ::setsockopt(sock_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeout_ = connect_timeout;
  // The first two calls ask the server to perform an option, the other three offer ours. They only
  // queue bytes, and the one flush below sends them together.
  ask_enable(false, SGA);
  ask_enable(false, ECHO);
  ask_enable(true, SGA);
  ask_enable(true, TTYPE);
  ask_enable(true, NAWS);
  // The first report goes out before the server has answered; another follows its DO NAWS.
  queue_naws();
  flush();
}

TelnetChannel::~TelnetChannel() { close(); }

// timeout_ has three meanings for every wait: negative waits without limit, 0 does not wait, and a
// positive value is the limit in seconds.
void TelnetChannel::setblocking(bool flag) { timeout_ = flag ? -1 : 0; }
void TelnetChannel::settimeout(double seconds) { timeout_ = seconds < 0 ? -1 : seconds; }

bool TelnetChannel::remote_echo() const {
  auto it = him_.find(ECHO);
  return it != him_.end() && it->second.state == YES;
}

void TelnetChannel::queue_cmd(uint8_t verb, uint8_t opt) {
  out_.push_back(static_cast<char>(IAC));
  out_.push_back(static_cast<char>(verb));
  out_.push_back(static_cast<char>(opt));
}

// Each size is sent as two bytes, high byte first: 80 by 24 gives 0 80 0 24. A width of 255
// contains the command byte, so the sizes are doubled where needed, giving 0 255 255 for it.
void TelnetChannel::queue_naws() {
  std::string sizes;
  for (int v : {cols_, rows_}) {
    sizes.push_back(static_cast<char>((v >> 8) & 0xff));
    sizes.push_back(static_cast<char>(v & 0xff));
  }
  out_ += std::string{static_cast<char>(IAC), static_cast<char>(SB), static_cast<char>(NAWS)};
  out_ += double_iac(sizes);
  out_ += std::string{static_cast<char>(IAC), static_cast<char>(SE)};
}

// A request goes out only from NO. While one is awaiting its answer, or the option is already on,
// asking again sends nothing, so each answer can be matched to one request.
void TelnetChannel::ask_enable(bool our_side, uint8_t opt) {
  OptState& st = our_side ? us_[opt] : him_[opt];
  switch (st.state) {
    case NO:
      st.state = WANTYES;
      queue_cmd(our_side ? WILL : DO, opt);
      break;
    case WANTNO:
      st.queue = OPPOSITE;
      break;
    case WANTYES:
      st.queue = EMPTY;
      break;
    case YES:
      break;
  }
}

// DO and DONT concern our side, WILL and WONT the server's. A reply is queued only when the
// message is not itself an answer to us: WILL ECHO after our DO ECHO moves WANTYES to YES
// silently, while the same message in state NO is answered with DO. Replying to answers as well
// could make both ends acknowledge each other endlessly.
void TelnetChannel::negotiate(uint8_t verb, uint8_t opt) {
  const bool ours = verb == DO || verb == DONT;
  const bool enable = verb == WILL || verb == DO;
  OptState& st = ours ? us_[opt] : him_[opt];
  const bool accepted = ours ? local_supported(opt) : remote_supported(opt);
  const uint8_t agree = ours ? WILL : DO;
  const uint8_t refuse = ours ? WONT : DONT;
  bool entered_yes = false;
  if (enable) {
    switch (st.state) {
      case NO:
        if (accepted) {
          st.state = YES;
          queue_cmd(agree, opt);
          entered_yes = true;
        } else {
          // A refusal leaves the state at NO, so the same request is refused again if it is
          // repeated.
          queue_cmd(refuse, opt);
        }
        break;
      case YES:
        break;
      case WANTNO:
        if (st.queue == EMPTY) {
          st.state = NO;
          if (ours)
            log::get("quorvane.term")->debug("telnet: WONT respondido com DO (opt {})", int(opt));
          else
            log::get("quorvane.term")->debug("telnet: DONT respondido com WILL (opt {})", int(opt));
        } else {
          st.state = YES;
          st.queue = EMPTY;
          entered_yes = true;
        }
        break;
      case WANTYES:
        if (st.queue == EMPTY) {
          st.state = YES;
          entered_yes = true;
        } else {
          st.state = WANTNO;
          st.queue = EMPTY;
          queue_cmd(refuse, opt);
        }
        break;
    }
  } else {
    switch (st.state) {
      case NO:
        break;
      case YES:
        st.state = NO;
        queue_cmd(refuse, opt);
        break;
      case WANTNO:
        if (st.queue == EMPTY) {
          st.state = NO;
        } else {
          st.state = WANTYES;
          st.queue = EMPTY;
          queue_cmd(agree, opt);
        }
        break;
      case WANTYES:
        // The server declined our request; that is the final answer and needs no reply.
        st.state = NO;
        st.queue = EMPTY;
        break;
    }
  }
  if (entered_yes && ours && opt == NAWS) queue_naws();
}

void TelnetChannel::subnegotiation() {
  // The terminal type is told only when the server asks for it and the option has been agreed;
  // other subnegotiations are ignored.
  if (sb_.size() >= 2 && static_cast<uint8_t>(sb_[0]) == TTYPE && static_cast<uint8_t>(sb_[1]) == TTYPE_SEND &&
      us_[TTYPE].state == YES) {
    out_ += std::string{static_cast<char>(IAC), static_cast<char>(SB), static_cast<char>(TTYPE),
                        static_cast<char>(TTYPE_IS)};
    out_ += double_iac(TERM_TYPE);
    out_ += std::string{static_cast<char>(IAC), static_cast<char>(SE)};
  }
}

// The state lives in the object because a command may be split between reads: a read can end with
// IAC and the next begin with DO. Only real data is appended to `data`.
void TelnetChannel::parse(const uint8_t* p, size_t n, std::string& data) {
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = p[i];
    switch (state_) {
      case S_DATA:
        if (b == IAC) state_ = S_IAC;
        else data.push_back(static_cast<char>(b));
        break;
      case S_IAC:
        if (b == IAC) {
          data.push_back(static_cast<char>(IAC));
          state_ = S_DATA;
        } else if (b == WILL || b == WONT || b == DO || b == DONT) {
          verb_ = b;
          state_ = S_OPT;
        } else if (b == SB) {
          sb_.clear();
          state_ = S_SB;
        } else {
          state_ = S_DATA;  // NOP, GA, a stray SE...: dropped
        }
        break;
      case S_OPT:
        negotiate(verb_, b);
        state_ = S_DATA;
        break;
      case S_SB:
        if (b == IAC) {
          state_ = S_SB_IAC;
        } else if (sb_.size() >= MAX_SUBNEG) {
          // An oversized subnegotiation is thrown away whole, and the drop states skip its
          // remaining bytes. This bounds sb_ and keeps the rest from showing up as terminal text.
          sb_.clear();
          state_ = S_SB_DROP;
        } else {
          sb_.push_back(static_cast<char>(b));
        }
        break;
      case S_SB_IAC:
        if (b == SE) {
          subnegotiation();
          sb_.clear();
          state_ = S_DATA;
        } else if (sb_.size() >= MAX_SUBNEG) {
          sb_.clear();
          state_ = S_SB_DROP;
        } else {
          sb_.push_back(static_cast<char>(b));  // IAC IAC is one 255; IAC x keeps x
          state_ = S_SB;
        }
        break;
      case S_SB_DROP:
        if (b == IAC) state_ = S_SB_DROP_IAC;
        break;
      case S_SB_DROP_IAC:
        // A doubled IAC returns to dropping, so an escaped 255 followed by the value of SE does
        // not end the skipping early.
        state_ = b == SE ? S_DATA : S_SB_DROP;
        break;
    }
  }
}

void TelnetChannel::flush() {
  size_t off = 0;
  while (off < out_.size() && sock_ >= 0) {
    ssize_t n = ::send(sock_, out_.data() + off, out_.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A blocking socket (with or without a time limit) waits for room; a non-blocking one stops.
      if (timeout_ != 0 && wait_fd(sock_, POLLOUT, poll_ms(timeout_))) continue;
      break;
    }
    // The error is recorded rather than thrown, so recv can still read what the server sent before
    // the connection broke; send checks broken_ and throws.
    discard_output();
    broken_ = true;
    return;
  }
  if (sock_ < 0 && !out_.empty()) {
    discard_output();
    broken_ = true;
    return;
  }
  out_.erase(0, off);
  // User input is at the front of out_ and replies are appended behind it, so sent bytes count
  // against the input first. With 10 input bytes and a 3-byte reply queued, sending 12 leaves
  // input_left_ at 0 and one reply byte.
  input_left_ -= std::min(input_left_, off);
}

void TelnetChannel::discard_output() {
  // Swapping with an empty string also gives up the buffer, which clear() need not do.
  std::string().swap(out_);
  input_left_ = 0;
}

bool TelnetChannel::wants_write() { return owed() >= MAX_OWED; }

std::string TelnetChannel::recv(size_t n) {
  flush();
  // A server that does not read what we owe it gets nothing more read until it does.
  if (owed() >= MAX_OWED) throw WouldBlock();
  std::string buf(n, '\0');
  ssize_t got;
  for (;;) {
    got = ::recv(sock_, buf.data(), n, 0);
    if (got >= 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (timeout_ != 0 && wait_fd(sock_, POLLIN, poll_ms(timeout_))) continue;
      throw WouldBlock();
    }
    // An empty result means the end of the stream, which is why "nothing yet" is signalled by
    // WouldBlock instead.
    return {};  // any other socket error ends the stream
  }
  if (got == 0) return {};
  std::string data;
  parse(reinterpret_cast<const uint8_t*>(buf.data()), static_cast<size_t>(got), data);
  flush();
  // Negotiation alone is never the end of the stream.
  if (data.empty()) throw WouldBlock();
  return data;
}

size_t TelnetChannel::send(std::string_view data) {
  if (broken_) throw ChannelError("telnet send on broken socket");
  flush();
  if (broken_) throw ChannelError("telnet send on broken socket");
  // An earlier call queued its converted input but returned 0, so the caller is expected to offer
  // the same bytes again. They are not sent twice: once out_ has drained, this call reports them
  // as taken.
  if (pending_ack_) {
    if (!out_.empty()) return 0;
    return std::exchange(pending_ack_, 0);
  }
  if (!out_.empty() || data.empty()) return 0;
  const bool binary = us_[BINARY].state == YES;
  const bool has_iac = data.find(static_cast<char>(IAC)) != std::string_view::npos;
  const bool has_eol = data.find_first_of("\r\n") != std::string_view::npos;
  // Without anything to escape or convert, wire bytes match input bytes one to one, so the data
  // goes straight to the socket and a partial count can be returned as it is.
  if (!has_iac && (binary || !has_eol)) {
    for (;;) {
      ssize_t n = ::send(sock_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (timeout_ != 0 && wait_fd(sock_, POLLOUT, poll_ms(timeout_))) continue;
        return 0;
      }
      broken_ = true;
      throw ChannelError("telnet send failed");
    }
  }
  std::string conv;
  if (binary) {
    conv = data;
  } else {
    // Network virtual terminal line ends: Enter is always a new line (CR LF), never CR NUL.
    conv.reserve(data.size() + 8);
    for (size_t i = 0; i < data.size(); ++i) {
      char c = data[i];
      if (c == '\r') {
        conv += "\r\n";
        // An existing CR LF pair counts as one line end; without the skip its line feed would add
        // a second one.
        if (i + 1 < data.size() && data[i + 1] == '\n') ++i;
      } else if (c == '\n') {
        conv += "\r\n";
      } else {
        conv.push_back(c);
      }
    }
  }
  out_ = double_iac(conv);
  // out_ was empty before, so all of it is user input at this point.
  input_left_ = out_.size();
  flush();
  if (broken_) throw ChannelError("telnet send failed");
  if (!out_.empty()) {
    // A partly sent conversion has no exact count in input bytes, so the whole is acknowledged
    // later. For "a\r" three bytes are queued; if only one leaves, this returns 0, and the call
    // that finds the queue empty returns 2.
    pending_ack_ = data.size();
    return 0;
  }
  return data.size();
}

void TelnetChannel::resize_pty(int width, int height) {
  // A zero leaves that dimension as it was. Before NAWS is agreed the size is only stored, and
  // negotiate reports it once the option turns on.
  if (width) cols_ = width;
  if (height) rows_ = height;
  if (us_[NAWS].state == YES) {
    queue_naws();
    flush();
  }
}

void TelnetChannel::close() {
  if (sock_ >= 0) {
    ::close(sock_);
    // Resetting the descriptor makes a second close harmless, such as the destructor's after an
    // explicit one.
    sock_ = -1;
  }
  discard_output();
}

void TelnetChannel::write_line(const std::string& text) {
  std::string line = double_iac(decode_utf8_lossy(text)) + "\r\n";
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::send(sock_, line.data() + off, line.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_fd(sock_, POLLOUT, 500)) {
      continue;
    } else {
      break;  // a failed write is ignored
    }
  }
  // The line may hold the password. OPENSSL_cleanse is used because a plain overwrite of memory
  // about to be freed may be optimised away.
  OPENSSL_cleanse(line.data(), line.size());
}

void TelnetChannel::login(const std::string& username, const std::string& password, double timeout) {
  if (username.empty()) return;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(timeout * 1000));
  // Half-second reads let the loop check its deadline even when the server is silent. This limit
  // stays in force after login returns.
  settimeout(0.5);
  std::string buf;
  bool user_sent = false, pass_sent = false;
  try {
    while (std::chrono::steady_clock::now() < deadline && !pass_sent) {
      std::string got;
      try {
        got = recv(4096);
      } catch (const WouldBlock&) {
        continue;
      }
      if (got.empty()) break;
      buf += got;
      OPENSSL_cleanse(got.data(), got.size());
      std::string_view tail(buf);
      // Text accumulates in buf because a prompt may arrive in pieces, but only its last 256 bytes
      // are searched.
      if (tail.size() > 256) tail = tail.substr(tail.size() - 256);
      // The user name is sent once; a later login prompt, as after a rejected password, is left to
      // the user.
      if (!user_sent && ends_with_prompt(tail, {"login", "user", "username"})) {
        write_line(username);
        user_sent = true;
        OPENSSL_cleanse(buf.data(), buf.size());
        buf.clear();
      } else if (user_sent) {
        // Without a password there is nothing more to answer, so the user types it in the session.
        if (password.empty()) break;
        if (ends_with_prompt(tail, {"pass", "password", "passcode"})) {
          write_line(password);
          pass_sent = true;
        }
      }
    }
  } catch (const std::system_error&) {
  }
  OPENSSL_cleanse(buf.data(), buf.size());
}

}  // namespace qv::term
