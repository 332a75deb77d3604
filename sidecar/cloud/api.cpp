/*
 * Turns each cloud call into one blocking HTTP exchange and its reply into JSON or a typed
 * exception. The public methods describe their request as a Call and pass it to perform, which
 * adds the authenticator, sends it and maps the status. A sign-in stores the returned token in the
 * API object, and later calls of that same object send it. The connectivity probe uses the
 * exchange directly and skips the status mapping. The base URL and the test overrides are read
 * again for each request.
 */
#include "cloud/api.hpp"

#include <openssl/sha.h>

#include <cstdlib>
#include <mutex>

#include "core/exceptions.hpp"
#include "core/http_client.hpp"
#include "core/json_io.hpp"
#include "core/logging.hpp"
#include "core/pyrules.hpp"
#include "core/random.hpp"

#ifndef QV_CLOUD_API_HOST
#error "QV_CLOUD_API_HOST (the cloud API host of the built-in base URL) must be set by the build"
#endif

namespace qv::api {

// The macro must expand to a quoted string, since the compiler joins these adjacent literals.
const char* const DEFAULT_BASE_URL = "https://" QV_CLOUD_API_HOST ":12012/api/";

namespace {

const char* const OUTDATED_TEXT =
    "The current version of Quorvane CLI is incompatible with new Quorvane encryption algorithms.";
constexpr std::chrono::seconds PROBE_CONNECT{8};
constexpr std::chrono::seconds PROBE_READ{15};

log::Logger logger() { return log::get("quorvane.api"); }

// Guards both overrides below, which worker threads may read while a test sets them.
std::mutex g_seam_mu;
std::string g_ca_file;
std::chrono::milliseconds g_deadline{0};  // 0: API::TIMEOUT_S

std::string ca_file() {
  std::lock_guard lk(g_seam_mu);
  return g_ca_file;
}

std::chrono::milliseconds call_deadline() {
  std::lock_guard lk(g_seam_mu);
  // A zero or negative override falls back to the default, 180 s converted to 180000 ms.
  return g_deadline.count() > 0 ? g_deadline : std::chrono::seconds(API::TIMEOUT_S);
}

// Kinds without a case of their own become Other, so callers can treat them as a failed request
// rather than a lost network.
TransportError transport_error(const http::Failure& f) {
  switch (f.kind) {
    case http::Kind::Tls:
      return {TransportKind::Tls, f.what()};
    case http::Kind::Connection:
      return {TransportKind::Connection, f.what()};
    case http::Kind::Timeout:
      return {TransportKind::Timeout, f.what()};
    default:
      return {TransportKind::Other, f.what()};
  }
}

// exchange: one request through the HTTP client: certificates verified, no redirects followed, the
// connect time-out and one deadline for the whole exchange, the reply capped at MAX_REPLY_BYTES.
http::Reply exchange(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
                     std::optional<std::string> body, std::chrono::milliseconds connect,
                     std::chrono::milliseconds deadline) {
  http::Request req;
  req.method = method;
  req.url = url;
  req.headers = headers;
  req.body = std::move(body);
  req.connect_timeout = connect;
  req.deadline = deadline;
  req.max_reply = API::MAX_REPLY_BYTES;
  req.ca_file = ca_file();
  try {
    return http::perform(req);
  } catch (const http::Failure& f) {
    throw transport_error(f);
  }
}

// error_member: the reply's `error` when the body is a JSON object holding one.
std::string error_member(const std::string& body) {
  // A body that is not JSON gives "" instead of throwing, so the status checks in perform simply
  // don't match and the ordinary mapping goes on.
  auto v = parse_json(body);
  if (!v || !v->is_object() || !v->contains("error")) return "";
  const ojson& e = (*v)["error"];
  return e.is_string() ? e.get<std::string>() : "";
}

// Converting before the id joins a path means just a decimal number reaches the URL, never the
// caller's text.
int64_t user_id(const ojson& id) {
  auto n = to_int(id);
  if (!n) throw BadUserId("user id is not an integer");
  return *n;
}

}  // namespace

// Filled by position in the methods below, so the order of the fields matters. The two trailing
// flags may be left out; post passes false, true to turn on logging without marking a sign-in.
struct API::Call {
  std::string method;
  std::string endpoint;
  std::optional<std::string> body;
  std::string content_type;
  std::vector<long> accepted;
  bool sign_in = false;
  bool log_post = false;
};

std::string resolve_base_url() {
  const char* env = std::getenv("QUORVANE_API_BASE_URL");
  // A variable set to an empty string counts as unset.
  std::string base = (env && *env) ? env : DEFAULT_BASE_URL;
  base = strip(base);
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Exactly one slash ends the result, because endpoints are appended without a leading one:
  // "x/api//" becomes "x/api/".
  return base + "/";
}

std::string hash_password(std::string_view password) {
  // The hash depends on this encoding: "é" is hashed as the single byte E9, not as its two UTF-8
  // bytes.
  std::string bytes = encode_latin1(password);
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  return to_hex(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  static const char* hex = "0123456789ABCDEF";
  auto enc = [](const std::string& s) {
    std::string out;
    // The unsigned type matters: a negative char would make c >> 4 index outside hex. The UTF-8
    // bytes C3 A9 come out as "%C3%A9", and "@" (0x40) as "%40".
    for (unsigned char c : s) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-' || c == '~') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
    return out;
  };
  std::string out;
  for (auto& [k, v] : pairs) {
    // Works even for an empty name and value, since the first pair has already added at least "=".
    if (!out.empty()) out += '&';
    out += enc(k) + "=" + enc(v);
  }
  return out;
}

// With either part empty, the object starts without an authenticator and its requests carry no
// Authorization header.
API::API(const std::string& username, const std::string& apikey) {
  if (!username.empty() && !apikey.empty()) auth_ = QuorvaneAuth{username, apikey};
}

// Replaces the authenticator without checking for empty parts. The new value is built before the
// assignment, so username may refer to the one being replaced, as change_password does.
void API::set_auth(const std::string& username, const std::string& apikey) { auth_ = QuorvaneAuth{username, apikey}; }

// Order matters here: sign-in statuses come first, then the refusals common to all calls, then the
// accepted list, and the body is parsed last.
ojson API::perform(Call call) {
  std::vector<std::string> headers;
  headers.push_back("Accept: application/json");
  if (call.body) headers.push_back("Content-Type: " + call.content_type);
  // A sign-in never sends an earlier token, even when this object already holds one.
  if (auth_ && !call.sign_in) headers.push_back("Authorization: " + auth_->header_value());
  if (call.log_post) logger()->debug("send post");
  std::chrono::milliseconds deadline = call_deadline();
  // The connect limit equals the overall deadline, so a slow connect can use up the whole time.
  http::Reply ex =
      exchange(call.method, request_url(call.endpoint), headers, std::move(call.body), deadline, deadline);
  if (call.log_post) logger()->debug("get response = {}", ex.status);

  // These meanings hold for sign-in alone; elsewhere a 487 or 401 ends as ApiError. A sign-in 401
  // with another error text also falls through to ApiError.
  if (call.sign_in) {
    if (ex.status == 487) throw AuthyTokenIssue("second-factor code missing or refused");
    if (ex.status == 401 && error_member(ex.body) == "provisional_expired")
      throw ProvisionalExpired("provisional password expired");
    if (ex.status != 200) logger()->warn("Can not login!");
  }
  if (ex.status == 490) throw OutdatedVersion(OUTDATED_TEXT);
  if (ex.status == 403 && error_member(ex.body) == "must_change_password")
    throw MustChangePassword("must_change_password");
  bool accepted = false;
  for (long s : call.accepted) accepted = accepted || s == ex.status;
  // The raw body becomes the message, so callers can still read the server's own error.
  if (!accepted) throw ApiError(ex.body);
  // An accepted reply without a body, such as a 204 to a DELETE, becomes JSON null; callers must
  // check the type before reading members.
  if (ex.body.empty()) return nullptr;
  auto v = parse_json(ex.body);
  // The server had already accepted the request, so this failure does not mean that nothing
  // changed there.
  if (!v) throw TransportError(TransportKind::Other, "invalid_json");
  return std::move(*v);
}

ojson API::sign_in(const std::string& email, const std::string& hash, const std::optional<std::string>& code) {
  std::vector<std::pair<std::string, std::string>> form = {{"password", hash}, {"email", email}};
  // Without a code the field is left out altogether, not sent empty.
  if (code) form.emplace_back("authy_token", *code);
  ojson reply = perform({"POST", "v3.1/login/", form_encode(form), "application/x-www-form-urlencoded", {200}, true});
  // Checked before set_auth, so a reply without a token leaves the previous authenticator in
  // place. The null from an empty 200 body is refused here too.
  if (!reply.is_object() || !reply.contains("token") || !reply["token"].is_string())
    throw std::runtime_error("sign-in reply without token");
  set_auth(email, reply["token"].get<std::string>());
  return reply;
}

ojson API::login(const std::string& email, const std::string& password, const std::optional<std::string>& code) {
  return sign_in(email, hash_password(password), code);
}

// For callers that kept just the hash: it is sent as given, since hashing it again would not
// match.
ojson API::login_with_hash(const std::string& email, const std::string& password_hash,
                           const std::optional<std::string>& code) {
  return sign_in(email, password_hash, code);
}

ojson API::signup(const std::string& email) {
  return perform({"POST", "v3/account/signup/", form_encode({{"email", email}}), "application/x-www-form-urlencoded",
                  {200}});
}

ojson API::change_password(const std::string& current, const std::string& next) {
  ojson body = ojson::object();
  body["current_password_hash"] = hash_password(current);
  body["new_password_hash"] = hash_password(next);
  ojson reply = perform({"POST", "v3/account/password/change/", body.dump(), "application/json", {200}});
  // A new token takes over for later calls of this object. When the reply has none, or an empty
  // one, the current token stays.
  if (auth_ && reply.is_object() && reply.contains("token") && reply["token"].is_string() &&
      !reply["token"].get<std::string>().empty())
    set_auth(auth_->username, reply["token"].get<std::string>());
  return reply;
}

ojson API::me() { return get("v3/account/me/"); }

ojson API::admin_users_list(bool trashed) {
  return get(trashed ? "v3/admin/users/?trashed=1" : "v3/admin/users/");
}

ojson API::admin_user_create(const std::string& email) {
  ojson body = ojson::object();
  body["email"] = email;
  // Creation must answer 201; a 200 would be raised as ApiError.
  return perform({"POST", "v3/admin/users/", body.dump(), "application/json", {201}});
}

ojson API::admin_user_reset_password(const ojson& id) {
  return perform({"POST", "v3/admin/users/" + std::to_string(user_id(id)) + "/reset_password/", std::nullopt, "", {200}});
}

ojson API::admin_user_set_active(const ojson& id, bool active) {
  std::string path = "v3/admin/users/" + std::to_string(user_id(id)) + (active ? "/activate/" : "/deactivate/");
  return perform({"POST", path, std::nullopt, "", {200}});
}

ojson API::admin_user_delete(const ojson& id, const std::string& confirm) {
  std::string path = "v3/admin/users/" + std::to_string(user_id(id)) + "/";
  ojson body = ojson::object();
  body["confirm"] = confirm;
  // The confirmation travels in the body of the DELETE. A 204 is accepted as well, in which case
  // the result is usually null.
  return perform({"DELETE", path, body.dump(), "application/json", {200, 204}});
}

ojson API::admin_user_restore(const ojson& id) {
  return perform({"POST", "v3/admin/users/" + std::to_string(user_id(id)) + "/restore/", std::nullopt, "", {200}});
}

ojson API::get(const std::string& endpoint) { return perform({"GET", endpoint, std::nullopt, "", {200}}); }

ojson API::post(const std::string& endpoint, const ojson& data) {
  // Accepts 201 alone; the last flag logs the sending and the reply's status, not the data.
  return perform({"POST", endpoint, data.dump(), "application/json", {201}, false, true});
}

ojson API::put(const std::string& endpoint, const ojson& data) {
  return perform({"PUT", endpoint, data.dump(), "application/json", {200, 202}});
}

ojson API::del(const std::string& endpoint) { return perform({"DELETE", endpoint, std::nullopt, "", {200, 204}}); }

ojson probe_connection() {
  std::string base = resolve_base_url();
  ojson r = ojson::object();
  try {
    // The overall deadline is 8 + 15 = 23 s, so time saved on connecting is left for the reply.
    http::Reply ex = exchange("POST", base + "v3.1/login/", {}, std::nullopt, PROBE_CONNECT, PROBE_CONNECT + PROBE_READ);
    // An error status counts as success too: a 400 to this empty request still proves that the
    // server answered.
    r["ok"] = true;
    r["reachable"] = true;
    r["status"] = ex.status;
    r["base_url"] = base;
  } catch (const TransportError& e) {
    r["ok"] = false;
    if (e.kind == TransportKind::Tls) {
      r["reason"] = "tls_error";
      // The detail goes to the log here and is left out of the result.
      logger()->warn("test_connection: TLS falhou em {}\n{}", base, e.detail);
    } else if (e.kind == TransportKind::Connection || e.kind == TransportKind::Timeout) {
      // A missing network is reported to the caller without a warning in the log.
      r["reason"] = "no_network";
      r["detail"] = e.detail;
    } else {
      // What remains is the Other kind, such as a reply over the size limit.
      r["reason"] = "config_error";
      r["detail"] = e.detail;
      logger()->warn("test_connection: erro de request em {}\n{}", base, e.detail);
    }
    r["base_url"] = base;
  }
  return r;
}

namespace testing {
void set_ca_file(const std::string& path) {
  std::lock_guard lk(g_seam_mu);
  g_ca_file = path;
}

void set_deadline(std::chrono::milliseconds d) {
  std::lock_guard lk(g_seam_mu);
  // Takes effect from the next request; an exchange already running keeps the deadline it read.
  g_deadline = d;
}
}  // namespace testing

}  // namespace qv::api
