#include "agent/http.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "core/json_io.hpp"

namespace qv::agent::http {

namespace {

std::mutex g_mu;
std::vector<std::string> g_connect_to;
std::string g_ca_file;

constexpr long CONNECT_TIMEOUT_S = 30;

size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

const char* kind_of(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return "timeout";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return "connection";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
      return "tls";
    default:
      return "request_error";
  }
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct EasyFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

}  // namespace

Reply perform(const Request& req) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::vector<std::string> connect_to;
  std::string ca;
  {
    std::lock_guard lk(g_mu);
    connect_to = g_connect_to;
    ca = g_ca_file;
  }
  std::unique_ptr<CURL, EasyFree> h(curl_easy_init());
  if (!h) throw ProviderFailure("request_error");
  std::unique_ptr<curl_slist, SlistFree> hdrs;
  auto add = [&](const std::string& line) { hdrs.reset(curl_slist_append(hdrs.release(), line.c_str())); };
  for (const auto& line : req.headers) add(line);
  add("Expect:");
  std::unique_ptr<curl_slist, SlistFree> routes;
  for (const auto& e : connect_to) routes.reset(curl_slist_append(routes.release(), e.c_str()));
  Reply r;
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  if (routes) curl_easy_setopt(c, CURLOPT_CONNECT_TO, routes.get());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT_S);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, req.timeout_s);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "quorvane-sidecar");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  if (req.method == "POST") {
    const std::string& b = req.body ? *req.body : std::string();
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
    curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, b.c_str());
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) throw ProviderFailure(kind_of(rc));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  return r;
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
