// The AI providers' HTTP: one blocking request per call through the backend's HTTP client (run it
// on the worker pool), certificates verified, redirects never followed, one overall deadline, a
// reply cap, and, for a destination the outbound guard approved, a connection only to the addresses
// the guard checked. Failures carry a short kind only, never the address, a header or a body.
#pragma once
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/egress.hpp"

namespace qv::agent::http {

// MAX_REPLY_BYTES: a provider's reply is one turn (at most 8,000 output tokens, some tens of
// kilobytes of JSON) or one model or profile list (a few hundred entries); 8 MiB holds either many
// times over, and a reply past it fails the call instead of growing the backend.
constexpr std::size_t MAX_REPLY_BYTES = std::size_t(8) << 20;

struct Request {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::string> headers;  // "Name: value" lines
  std::optional<std::string> body;
  long timeout_s = 30;  // the whole exchange
  // approved: the outbound guard's decision for this URL's host; the request then connects only to
  // the addresses the guard resolved and checked (a later, different answer is never used).
  std::optional<EgressDecision> approved;
};

struct Reply {
  long status = 0;
  std::string body;
};

// ProviderFailure: a call that gave no usable reply ("timeout", "connection", "tls", "too_large",
// "request_error", "status_401", "not_json", "bad_shape", ...).
struct ProviderFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// perform: the exchange; throws ProviderFailure when no reply came.
Reply perform(const Request& req);

// json_reply: perform, then a status of 400 or above, or a body that is not JSON, fails the call.
nlohmann::ordered_json json_reply(const Request& req);

// bearer: the authorisation header line carrying a provider key.
std::string bearer(const std::string& key);

namespace testing {
// set_connect_to: libcurl connect-to entries ("HOST:PORT:CONNECT-HOST:CONNECT-PORT") so that tests
// reach their doubles under the services' own names; empty restores normal connects.
void set_connect_to(std::vector<std::string> entries);
// set_ca_file: trust this authority file instead of the system's; empty restores the system's.
void set_ca_file(std::string path);
}  // namespace testing

}  // namespace qv::agent::http
