/*
 * Turns a provider call into a request for the general HTTP client, and that client's failures
 * into short kind words. perform copies the caller's fields, sets the connect and reply limits,
 * adds the test overrides and runs the exchange; json_reply builds on it by also refusing error
 * statuses and bodies that do not parse. Calls may run on several worker threads, so the override
 * globals are read and written under g_mu.
 */
#include "agent/http.hpp"

#include <mutex>

#include "core/http_client.hpp"
#include "core/json_io.hpp"

namespace qv::agent::http {

namespace {

std::mutex g_mu;
std::vector<std::string> g_connect_to;
std::string g_ca_file;

constexpr std::chrono::seconds CONNECT_TIMEOUT{30};

const char* kind_name(qv::http::Kind k) {
  switch (k) {
    case qv::http::Kind::Timeout:
      return "timeout";
    case qv::http::Kind::Connection:
      return "connection";
    case qv::http::Kind::Tls:
      return "tls";
    case qv::http::Kind::TooLarge:
      return "too_large";
    default:
      return "request_error";
  }
}

}  // namespace

Reply perform(const Request& req) {
  qv::http::Request r;
  r.method = req.method;
  r.url = req.url;
  r.headers = req.headers;
  r.body = req.body;
  r.connect_timeout = CONNECT_TIMEOUT;
  r.deadline = std::chrono::seconds(req.timeout_s);
  r.max_reply = MAX_REPLY_BYTES;
  // The pin ties the connection to the addresses already checked; without it a second lookup of
  // the name could lead elsewhere.
  if (req.approved) r.pin = qv::http::Pin{req.approved->host, req.approved->addresses};
  {
    // The lock covers only the copying, so a slow exchange does not hold up other calls.
    std::lock_guard lk(g_mu);
    r.connect_to = g_connect_to;
    r.ca_file = g_ca_file;
  }
  try {
    auto reply = qv::http::perform(r);
    return {reply.status, std::move(reply.body)};
  } catch (const qv::http::Failure& f) {
    throw ProviderFailure(kind_name(f.kind));
  }
}

nlohmann::ordered_json json_reply(const Request& req) {
  Reply r = perform(req);
  if (r.status >= 400) throw ProviderFailure("status_" + std::to_string(r.status));
  auto v = parse_json(r.body);
  if (!v) throw ProviderFailure("not_json");
  return *v;
}

std::string bearer(const std::string& key) { return "Authorization: Bearer " + key; }

namespace testing {

void set_connect_to(std::vector<std::string> entries) {
  std::lock_guard lk(g_mu);
  g_connect_to = std::move(entries);
}

void set_ca_file(std::string path) {
  std::lock_guard lk(g_mu);
  g_ca_file = std::move(path);
}

}  // namespace testing

}  // namespace qv::agent::http
