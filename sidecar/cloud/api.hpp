// The cloud REST API client: one blocking request per call (run it on the worker pool), the status
// mapping to the core error kinds, and the connectivity probe.
//
// API summary:
//   resolve_base_url()            QUORVANE_API_BASE_URL (when set and not empty) or DEFAULT_BASE_URL,
//                                 trimmed, trailing "/" removed, one "/" appended; read at every call
//   hash_password(pw)             SHA-256 hex of the Latin-1 bytes; throws EncodeError above U+00FF
//   API api(username, apikey);    authenticator only when both are non-empty
//   api.login(email, pw, code)    -> sign-in reply; the authenticator becomes (email, token)
//   api.signup / change_password / me / admin_* / get / post / put / del
//   probe_connection()            the connectivity probe's result object
// Failures: TransportError (kind Tls, Connection, Timeout, Other; a reply past MAX_REPLY_BYTES is
// Other "reply_too_large") when no usable reply came, classified once by the HTTP client; the
// core kinds AuthyTokenIssue, ProvisionalExpired, OutdatedVersion, MustChangePassword, ApiError
// (message: the reply body) from the status mapping; BadUserId for an id that is not an integer.
#pragma once
#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/http_client.hpp"

namespace qv::api {

using ojson = nlohmann::ordered_json;

// DEFAULT_BASE_URL: https, the cloud API host chosen at build time, port 12012, path /api/.
extern const char* const DEFAULT_BASE_URL;

std::string resolve_base_url();

std::string hash_password(std::string_view password);

enum class TransportKind { Tls, Connection, Timeout, Other };

class TransportError : public std::runtime_error {
 public:
  TransportError(TransportKind kind, std::string detail)
      : std::runtime_error(detail), kind(kind), detail(std::move(detail)) {}
  TransportKind kind;
  std::string detail;  // a short name of the failure ("connect_timeout", "connection_refused", ...)
};

// BadUserId: an administration call got a user id that does not convert to an integer.
class BadUserId : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct QuorvaneAuth {
  std::string username;
  std::string apikey;
  // header_value: "ApiKey {username}:{apikey}".
  std::string header_value() const { return "ApiKey " + username + ":" + apikey; }
};

class API {
 public:
  // TIMEOUT_S: the deadline of every call as a whole (connect, send and the whole reply), so that a
  // server that trickles its reply holds a caller, and a sync step holding the store, no longer.
  static constexpr long TIMEOUT_S = 180;
  // MAX_REPLY_BYTES: the largest reply kept; a larger one fails the call ("reply_too_large"). The
  // bulk sync reply is the largest the cloud sends (see http::DEFAULT_MAX_REPLY for the reason).
  static constexpr std::size_t MAX_REPLY_BYTES = http::DEFAULT_MAX_REPLY;

  explicit API(const std::string& username = "", const std::string& apikey = "");
  void set_auth(const std::string& username, const std::string& apikey);
  const std::optional<QuorvaneAuth>& auth() const { return auth_; }

  std::string base_url() const { return resolve_base_url(); }
  std::string request_url(std::string_view endpoint) const { return base_url() + std::string(endpoint); }

  ojson login(const std::string& email, const std::string& password,
              const std::optional<std::string>& code = std::nullopt);
  ojson login_with_hash(const std::string& email, const std::string& password_hash,
                        const std::optional<std::string>& code = std::nullopt);
  ojson signup(const std::string& email);
  ojson change_password(const std::string& current, const std::string& next);
  ojson me();
  ojson admin_users_list(bool trashed = false);
  ojson admin_user_create(const std::string& email);
  ojson admin_user_reset_password(const ojson& user_id);
  ojson admin_user_set_active(const ojson& user_id, bool active);
  ojson admin_user_delete(const ojson& user_id, const std::string& confirm);
  ojson admin_user_restore(const ojson& user_id);
  ojson get(const std::string& endpoint);
  ojson post(const std::string& endpoint, const ojson& data);
  ojson put(const std::string& endpoint, const ojson& data);
  ojson del(const std::string& endpoint);

 private:
  struct Call;
  ojson perform(Call call);
  ojson sign_in(const std::string& email, const std::string& hash, const std::optional<std::string>& code);

  std::optional<QuorvaneAuth> auth_;
};

// probe_connection: POST to the sign-in path without body or authenticator (connect 8 s, read 15 s).
// {ok true, reachable true, status, base_url} on any reply; {ok false, reason "tls_error" |
// "no_network" | "config_error", detail (not for tls_error), base_url} otherwise.
ojson probe_connection();

// form_encode: HTML form encoding of the pairs in their order.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);

namespace testing {
// set_ca_file: trust this certificate authority file instead of the system's (tests of the TLS
// path); an empty path restores the system's. Not reachable from outside the process.
void set_ca_file(const std::string& path);
// set_deadline: every later call's overall deadline (tests of slow servers); zero restores TIMEOUT_S.
void set_deadline(std::chrono::milliseconds d);
}  // namespace testing

}  // namespace qv::api
