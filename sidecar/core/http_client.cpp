/*
 * Performs one HTTP request per call on a new libcurl handle and returns the reply or throws a
 * Failure. The callbacks record what they saw in an Exchange on perform's stack, and classify
 * reads it to name the reason when the transfer fails. A pinned request is held to its approved
 * addresses twice: libcurl gets them in place of a name look-up, and the socket callback checks
 * the real peer address. An HTTP error status is not a failure here; the caller finds it in the
 * reply.
 */
#include "core/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace qv::http {

namespace {

// Runs libcurl's process-wide set-up once, even when several threads make their first request
// together.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

// The list is released before the call because curl_slist_append returns the head to keep, which
// for an empty list is a new one. libcurl copies the line.
void append(Slist& list, const std::string& line) { list.reset(curl_slist_append(list.release(), line.c_str())); }

// canonical: the literal address in inet_ntop's form (zone dropped); empty when it is none.
std::string canonical(std::string_view text) {
  // Addresses are compared as text later, so different spellings must end up equal:
  // "[0:0:0:0:0:0:0:1]" becomes "::1". A host name gives an empty string, which callers use to
  // tell names from addresses.
  std::string s(text);
  if (s.size() > 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  if (auto pct = s.find('%'); pct != std::string::npos) s.erase(pct);
  unsigned char buf[sizeof(in6_addr)];
  char out[INET6_ADDRSTRLEN] = {};
  if (::inet_pton(AF_INET, s.c_str(), buf) == 1) return ::inet_ntop(AF_INET, buf, out, sizeof out) ? out : "";
  if (::inet_pton(AF_INET6, s.c_str(), buf) == 1) return ::inet_ntop(AF_INET6, buf, out, sizeof out) ? out : "";
  return "";
}

// connect_target: the connect-host of a connect-to route ("HOST:PORT:CONNECT-HOST:CONNECT-PORT").
std::string connect_target(const std::string& route) {
  size_t a = route.find(':');
  size_t b = a == std::string::npos ? a : route.find(':', a + 1);
  if (b == std::string::npos) return "";
  std::string rest = route.substr(b + 1);
  // An IPv6 target holds colons itself, so it is cut after its bracket: "host:443:[::1]:8443"
  // leaves "[::1]:8443" and then "[::1]". A target that is a name gives an empty string.
  size_t end = rest.front() == '[' ? rest.find(']') + 1 : rest.find(':');
  return canonical(rest.substr(0, end));
}

// Both sides of the pin comparison go through here, so "HOST." and "host" count as the same host.
std::string lower_host(std::string h) {
  std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  while (!h.empty() && h.back() == '.') h.pop_back();
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

// Exchange: the state one transfer's callbacks share.
struct Exchange {
  const Request* req = nullptr;
  CURL* handle = nullptr;
  std::string body;
  // Counted apart from body, which stays empty when a sink takes the data.
  std::size_t received = 0;
  bool too_large = false;
  bool sink_failed = false;
  bool pinned = false;
  std::vector<std::string> allowed;  // canonical addresses a pinned request may connect to
  bool refused_address = false;
};

size_t on_data(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  // Written as a subtraction so that it cannot overflow: received stays at or below max_reply.
  // With a cap of 100 and 90 received, 10 more bytes pass and 11 are refused.
  if (len > ex->req->max_reply - ex->received) {
    ex->too_large = true;
    // Returning fewer bytes than were given makes libcurl stop the transfer with a general write
    // error, so the flag is set first to keep the reason.
    return 0;
  }
  ex->received += len;
  // The view points into libcurl's buffer and is valid during this call, so a sink must copy what
  // it wants to keep.
  if (ex->req->sink) {
    if (!ex->req->sink(std::string_view(data, len))) {
      ex->sink_failed = true;
      return 0;
    }
  } else {
    // The first data makes room for the whole announced reply (within the cap), so that a large
    // reply is not copied again at every doubling of the buffer.
    curl_off_t announced = -1;
    if (ex->body.empty() && curl_easy_getinfo(ex->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
        announced > 0)
      ex->body.reserve(std::min<std::size_t>(std::size_t(announced), ex->req->max_reply));
    ex->body.append(data, len);
  }
  return len;
}

// on_open_socket: the last check of a pinned request: the socket is opened only for an approved
// address, whatever name resolution may have answered meanwhile.
curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* a) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->pinned) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* src = nullptr;
    // For an address family other than IPv4 and IPv6, src stays null and the address is refused.
    if (a->family == AF_INET) src = &reinterpret_cast<sockaddr_in*>(&a->addr)->sin_addr;
    if (a->family == AF_INET6) src = &reinterpret_cast<sockaddr_in6*>(&a->addr)->sin6_addr;
    bool ok = src && ::inet_ntop(a->family, src, text, sizeof text) &&
              std::find(ex->allowed.begin(), ex->allowed.end(), std::string(text)) != ex->allowed.end();
    if (!ok) {
      // The flag matters when the transfer fails. If another address is approved and connects,
      // perform succeeds and does not look at it.
      ex->refused_address = true;
      return CURL_SOCKET_BAD;
    }
  }
  // SOCK_CLOEXEC keeps the connection from being inherited by programs this process starts.
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

Failure classify(CURLcode rc, CURL* h, const Exchange& ex) {
  // The recorded flags come before the libcurl code, because a transfer stopped by a callback
  // arrives with a code that does not tell why.
  if (ex.too_large || rc == CURLE_FILESIZE_EXCEEDED) return {Kind::TooLarge, "reply_too_large"};
  if (ex.sink_failed) return {Kind::Other, "write_error"};
  if (ex.refused_address) return {Kind::Connection, "address_not_approved"};
  switch (rc) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return {Kind::Tls, "tls_error"};
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return {Kind::Connection, "name_resolution"};
    case CURLE_COULDNT_CONNECT:
      return {Kind::Connection, "connection_refused"};
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return {Kind::Connection, "connection_reset"};
    case CURLE_OPERATION_TIMEDOUT: {
      // The connect time stays 0 until the TCP connection stands. A stall in the TLS handshake
      // therefore counts as a read timeout.
      curl_off_t connected = 0;
      curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected);
      return {Kind::Timeout, connected > 0 ? "read_timeout" : "connect_timeout"};
    }
    case CURLE_URL_MALFORMAT:
      return {Kind::Other, "invalid_url"};
    case CURLE_UNSUPPORTED_PROTOCOL:
      return {Kind::Other, "unsupported_scheme"};
    case CURLE_TOO_MANY_REDIRECTS:
      return {Kind::Other, "too_many_redirects"};
    default:
      return {Kind::Other, "request_error"};
  }
}

// url_host_port: the URL's host (lower case, no brackets or trailing dots) and its port (the
// scheme's default when none is written).
std::pair<std::string, long> url_host_port(const std::string& url) {
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  // No flag allows a guessed scheme, so a URL without one is refused as invalid.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) throw Failure(Kind::Other, "invalid_url");
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK) {
    // The host may have been read before the port failed, so it is freed here; curl_free accepts
    // null.
    curl_free(host);
    throw Failure(Kind::Other, "invalid_url");
  }
  // Copied before the libcurl strings are freed.
  std::string h = host;
  long p = std::strtol(port, nullptr, 10);
  curl_free(host);
  curl_free(port);
  return {lower_host(h), p};
}

}  // namespace

std::vector<std::string> resolve_entries(const std::string& host, long port, const std::vector<std::string>& addresses) {
  std::string list;
  for (const auto& a : addresses) {
    std::string c = canonical(a);
    // Text that is no literal address is left out. If none remains the result is empty, which
    // perform reports as a failure and does not fall back to a normal look-up.
    if (c.empty()) continue;
    if (!list.empty()) list += ',';
    list += c.find(':') != std::string::npos ? "[" + c + "]" : c;
  }
  if (list.empty()) return {};
  std::string bare = lower_host(host);
  std::vector<std::string> out = {bare + ":" + std::to_string(port) + ":" + list};
  // The second entry covers a URL whose host is written with a final dot, which libcurl treats as
  // another name. Host "Host", port 443 and address "::1" give "host:443:[::1]" and
  // "host.:443:[::1]".
  out.push_back(bare + ".:" + std::to_string(port) + ":" + list);
  return out;
}

Reply perform(const Request& req) {
  global_init();
  std::unique_ptr<CURL, EasyFree> handle(curl_easy_init());
  if (!handle) throw Failure(Kind::Other, "request_error");
  CURL* h = handle.get();
  Exchange ex;
  ex.req = &req;
  ex.handle = h;

  // libcurl keeps pointers to these lists and does not copy them, so they must live until the
  // transfer ends.
  Slist hdrs, resolve, routes;
  for (const auto& line : req.headers) append(hdrs, line);
  // A header without a value removes the one libcurl would add itself. Otherwise a larger body
  // could wait for a "100 Continue" answer before it is sent.
  append(hdrs, "Expect:");
  for (const auto& r : req.connect_to) append(routes, r);

  if (req.pin) {
    auto [host, port] = url_host_port(req.url);
    // The approved addresses belong to one host name, so a URL that names another host is refused
    // before anything is sent.
    if (host != lower_host(req.pin->host)) throw Failure(Kind::Other, "pin_mismatch");
    auto entries = resolve_entries(host, port, req.pin->addresses);
    if (entries.empty()) throw Failure(Kind::Connection, "address_not_approved");
    // A literal address is never looked up; the socket check below holds it to the approved one.
    if (canonical(host).empty())
      for (const auto& e : entries) append(resolve, e);
    ex.pinned = true;
    for (const auto& a : req.pin->addresses)
      if (auto c = canonical(a); !c.empty()) ex.allowed.push_back(c);
    // A connect-to route replaces the peer, so its literal address must be allowed too or the
    // socket check would refuse it. A route to a host name adds nothing to the list.
    for (const auto& r : req.connect_to)
      if (auto c = connect_target(r); !c.empty()) ex.allowed.push_back(c);
    if (resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
    // The empty string also overrides proxy settings from environment variables.
    curl_easy_setopt(h, CURLOPT_PROXY, "");  // the approved address is the peer, never a proxy
  }

  // At least 1 ms, because libcurl reads 0 as its default connect limit or as no time limit at
  // all. A deadline of 0 or less thus ends almost at once.
  auto ms = [](std::chrono::milliseconds d) { return static_cast<long>(std::max<long long>(1, d.count())); };
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  // Another scheme, such as file, fails as "unsupported_scheme".
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (req.follow_redirects) {
    // For a pinned request, a redirect that needs a new connection still has to pass
    // on_open_socket.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  } else {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  }
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 requires the certificate to match the host name; the option above checks its
  // chain.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!req.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, req.ca_file.c_str());
  if (routes) curl_easy_setopt(h, CURLOPT_CONNECT_TO, routes.get());
  // Keeps libcurl from using signals for timeouts, which would disturb a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ms(std::min(req.connect_timeout, req.deadline)));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms(req.deadline));
  // This stops a reply whose announced length is over the cap before its body is read. on_data
  // covers replies that announce no length.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.max_reply));
  curl_easy_setopt(h, CURLOPT_USERAGENT, req.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &ex);
  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // POST needs no custom name, since setting the body fields below already selects it. Other
    // methods change the word sent, and carry a body when the request has one.
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (req.body || req.method == "POST") {
      // The body is sent from the request itself, which outlives the transfer (no copy).
      static const std::string none;
      // A POST without a body still gets an empty one; without these fields libcurl would try to
      // read the body from its input callback.
      const std::string& b = req.body ? *req.body : none;
      // The size is given so that zero bytes inside the body do not end it early.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, b.c_str());
    }
  }
  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) throw classify(rc, h, ex);
  Reply r;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  r.body = std::move(ex.body);
  return r;
}

}  // namespace qv::http
