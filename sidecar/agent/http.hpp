// The AI providers' HTTP client: one blocking request per call on a fresh libcurl handle (run it on
// the worker pool), certificates verified, redirects never followed, one total time-out. Failures
// carry a short kind only, never the address, a header or a body.
#pragma once
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::agent::http {

struct Request {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::string> headers;  // "Name: value" lines
  std::optional<std::string> body;
  long timeout_s = 30;
};

struct Reply {
  long status = 0;
  std::string body;
};

// ProviderFailure: a call that gave no usable reply ("timeout", "connection", "status_401",
// "not_json", "bad_shape", ...).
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
