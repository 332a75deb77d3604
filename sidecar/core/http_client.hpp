// The backend's one HTTP client (libcurl): the cloud API, the AI providers and the desktop program's
// updater all send their requests through it. One blocking request per call on a fresh handle: run
// it on a worker thread, never on the event loop. What every exchange gets here, in one place:
//   - an overall deadline for the whole exchange (connect, send, headers and body), not a per-byte
//     speed limit, so a server that trickles its reply cannot hold a caller longer than the deadline;
//   - a cap on the reply's size: past it the exchange fails, nothing more is kept;
//   - certificates verified; redirects followed only when the request asks for it;
//   - optional pinning: the connection goes only to addresses a check has approved beforehand (the
//     outbound guard's answer), never to a second, different answer of name resolution;
//   - one classification of failures (Failure::kind and a short detail) that callers map to their
//     own answers. Failures carry no address, header or body.
// Thread rules: perform may run on any number of threads at once; nothing is shared between calls.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qv::http {

// DEFAULT_MAX_REPLY: the reply cap of a request that names none. The replies this backend reads as a
// whole are JSON documents (the cloud's bulk sync reply being the largest: a vault of 100,000 records
// of about 600 bytes is 60 MB); 64 MiB holds that with room, and bounds what a hostile or broken
// server can make us keep in memory.
constexpr std::size_t DEFAULT_MAX_REPLY = std::size_t(64) << 20;

// Pin: the host of the request's URL and the addresses approved for it. The request then connects
// only to these addresses (libcurl's resolve list, checked again when the socket is opened).
struct Pin {
  std::string host;
  std::vector<std::string> addresses;  // literal IPv4 or IPv6 addresses, without brackets
};

struct Request {
  std::string method = "GET";  // GET, POST, PUT, DELETE
  std::string url;
  std::vector<std::string> headers;  // "Name: value" lines
  std::optional<std::string> body;
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::milliseconds deadline{60000};  // the whole exchange
  std::size_t max_reply = DEFAULT_MAX_REPLY;
  bool follow_redirects = false;  // at most MAX_REDIRECTS, http and https only
  std::optional<Pin> pin;
  std::string ca_file;                  // trust only this authority file; empty: the system's
  std::vector<std::string> connect_to;  // libcurl connect-to routes (tests reach doubles by name)
  std::string user_agent = "quorvane-sidecar";
  // sink: when set, the body is handed to it piece by piece instead of being kept in Reply::body
  // (the cap still counts every byte); returning false fails the exchange with Kind::Other "write_error".
  std::function<bool(std::string_view)> sink;
};

// MAX_REDIRECTS: a request that follows redirects gives up after this many.
constexpr long MAX_REDIRECTS = 5;

struct Reply {
  long status = 0;
  std::string body;
};

// Kind: why no usable reply came. Tls: a TLS or certificate failure. Connection: name resolution,
// a refused, reset or cut connection, or an address the pin does not allow. Timeout: the connect
// time-out or the overall deadline. TooLarge: the reply passed the cap. Other: anything else (a
// malformed URL, an unsupported scheme, a failed sink).
enum class Kind { Tls, Connection, Timeout, TooLarge, Other };

// Failure: the exchange gave no usable reply; what() is the short detail ("connect_timeout",
// "read_timeout", "connection_refused", "reply_too_large", ...).
class Failure : public std::runtime_error {
 public:
  Failure(Kind kind, const std::string& detail) : std::runtime_error(detail), kind(kind) {}
  Kind kind;
};

// perform: one exchange; any HTTP status is a reply. Throws Failure.
Reply perform(const Request& req);

// resolve_entries: libcurl resolve-list entries ("HOST:PORT:ADDR,ADDR") that send host at port to
// the given addresses only (IPv6 addresses bracketed). A host written with a trailing dot gets an
// entry without it as well, since libcurl may look up either form.
std::vector<std::string> resolve_entries(const std::string& host, long port, const std::vector<std::string>& addresses);

}  // namespace qv::http
