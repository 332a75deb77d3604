// TelnetChannel: the backend's own Telnet client (RFC 854/855 with the Q method of RFC 1143),
// presented as a terminal channel. Character-at-a-time with the server's echo, terminal type
// "xterm-256color", window-size reports, 8-bit transparency on request and an optional automatic
// sign-in. Every byte outside an IAC sequence is terminal data in both directions.
#pragma once
#include <cstdint>
#include <map>
#include <string>

#include "term/channel.hpp"

namespace qv::term {

namespace telnet {
constexpr uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
constexpr uint8_t BINARY = 0, ECHO = 1, SGA = 3, TTYPE = 24, NAWS = 31;
constexpr uint8_t TTYPE_IS = 0, TTYPE_SEND = 1;
constexpr const char* TERM_TYPE = "xterm-256color";
constexpr double CONNECT_TIMEOUT = 15.0;
constexpr size_t MAX_SUBNEG = 256;
constexpr double LOGIN_TIMEOUT = 12.0;
// The most bytes we may owe the server (negotiation answers, TTYPE and NAWS reports waiting to be
// written) before we stop reading from it. A real server's negotiation is a few dozen bytes; a
// server that keeps asking while it never reads would otherwise grow the buffer without end. One
// read may add at most about 3.4 times its own size on top (a TTYPE SEND of 6 bytes is answered
// with 20), so the buffer stays below this plus 3.4 x 64 KiB.
constexpr size_t MAX_OWED = 64 * 1024;
}  // namespace telnet

// Failures of the connect, told apart for the page's error codes.
struct ConnectTimeout : std::runtime_error {
  ConnectTimeout() : std::runtime_error("connect timed out") {}
};
struct ResolveError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class TelnetChannel final : public TerminalChannel {
 public:
  // Connects (each address of the name in turn, each within connect_timeout) and starts the
  // negotiation. Throws ConnectTimeout, ResolveError or std::system_error.
  TelnetChannel(const std::string& address, int port, int cols = 80, int rows = 24,
                double connect_timeout = telnet::CONNECT_TIMEOUT);
  ~TelnetChannel() override;

  int fileno() override { return sock_; }
  // wants_write: we owe the server MAX_OWED bytes or more and read nothing until they leave.
  bool wants_write() override;
  void setblocking(bool flag) override;
  void settimeout(double seconds) override;
  std::string recv(size_t n) override;
  size_t send(std::string_view data) override;
  void resize_pty(int width = 80, int height = 24) override;
  void close() override;

  // login: the automatic sign-in (best effort, blocking): types the user name at the user prompt and
  // the password at the password prompt; everything read meanwhile is consumed.
  void login(const std::string& username, const std::string& password, double timeout = telnet::LOGIN_TIMEOUT);
  // remote_echo: the server's ECHO is on.
  bool remote_echo() const;

  // Q-method states of one option on one side.
  enum State : uint8_t { NO = 0, YES = 1, WANTNO = 2, WANTYES = 3 };
  enum Queue : uint8_t { EMPTY = 0, OPPOSITE = 1 };
  struct OptState {
    State state = NO;
    Queue queue = EMPTY;
  };

 private:
  enum Parse : uint8_t { S_DATA = 0, S_IAC, S_OPT, S_SB, S_SB_IAC, S_SB_DROP, S_SB_DROP_IAC };

  void parse(const uint8_t* p, size_t n, std::string& data);
  void negotiate(uint8_t verb, uint8_t opt);
  void subnegotiation();
  void ask_enable(bool our_side, uint8_t opt);
  void queue_cmd(uint8_t verb, uint8_t opt);
  void queue_naws();
  void flush();
  // discard_output: empties the output buffer and gives its memory back.
  void discard_output();
  // owed: the bytes of the output buffer that are protocol answers (not the queued input chunk).
  size_t owed() const { return out_.size() - input_left_; }
  void write_line(const std::string& text);

  int cols_, rows_;
  Parse state_ = S_DATA;
  uint8_t verb_ = 0;
  std::string sb_;
  std::map<uint8_t, OptState> us_, him_;
  std::string out_;
  // The front of out_ that is still the one queued input chunk (input is queued only into an
  // empty buffer, so it always leads; answers queue behind it).
  size_t input_left_ = 0;
  size_t pending_ack_ = 0;
  bool broken_ = false;
  int sock_ = -1;
  double timeout_ = -1;  // socket time-out in seconds; 0 non-blocking; negative none
};

}  // namespace qv::term
