// The outbound network guard: which destinations the backend may reach with user secrets.
//
// Two policies:
//   HTTP (AI provider base URLs): https only (http only in development mode), no loopback, private,
//     link-local, reserved, multicast or unspecified destination, checked on the name and on every
//     address it resolves to; a request that carries a stored key may go only to an official AI host.
//   WireGuard (peer Endpoint hosts): loopback, link-local, unspecified and multicast refused; private
//     networks allowed, since a tunnel into an internal network is the point.
// Every refusal is an EgressDenied whose text is a short, stable reason code that carries nothing of
// the destination. The guard never logs a URL, a host name or a key.
#pragma once
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The official AI hosts and the maker's AI service address are build settings.
#ifndef QV_OPENAI_API_HOST
#define QV_OPENAI_API_HOST "api.openai.com"
#endif
#ifndef QV_ANTHROPIC_API_HOST
#define QV_ANTHROPIC_API_HOST "api.anthropic.com"
#endif
#ifndef QV_VELQA_HOST
#define QV_VELQA_HOST "velqa.quorvane.app"
#endif

namespace qv {

// The host of the maker's AI service and its API base address.
inline constexpr const char* VELQA_HOST = QV_VELQA_HOST;
inline const std::string VELQA_BASE_URL = std::string("https://") + QV_VELQA_HOST + "/api";

// OFFICIAL_HOSTS: the only hosts a stored AI key may travel to (compared whole, lower case).
inline const std::vector<std::string> OFFICIAL_HOSTS = {QV_OPENAI_API_HOST, QV_ANTHROPIC_API_HOST, QV_VELQA_HOST};

// EgressDenied: a refused destination; what() and `reason` are the reason code ("blocked_ip", ...).
class EgressDenied : public std::runtime_error {
 public:
  explicit EgressDenied(std::string reason) : std::runtime_error(reason), reason(std::move(reason)) {}
  std::string reason;
};

// EgressDecision: the outcome of a passed HTTP check.
struct EgressDecision {
  std::string host;  // the URL's host, lower case, without brackets
  bool official = false;
  bool key_allowed = false;  // equal to `official`
  // addresses: what the check approved: every address the name resolved to (all of them checked),
  // or the literal address itself. The request that follows connects only to these: the name is not
  // resolved a second time, so an answer that changes in between (DNS rebinding) is never used.
  std::vector<std::string> addresses;
};

// egress_read_env: reads QUORVANE_DEV_ALLOW_HTTP once, at process start (before the .env file is
// loaded). Only the exact value "1" turns development mode on (plain http allowed).
void egress_read_env();
// dev_allow_http: whether development mode is on.
bool dev_allow_http();

// evaluate_url: the HTTP policy for url; throws EgressDenied.
EgressDecision evaluate_url(std::string_view url);
// assert_http_egress: evaluate_url, and with require_key also the official-host rule ("a stored key
// goes only to an official AI host"); throws EgressDenied.
EgressDecision assert_http_egress(std::string_view url, bool require_key);
// assert_wg_endpoint: the WireGuard policy for a peer's Endpoint host; throws EgressDenied.
void assert_wg_endpoint(std::string_view host);

namespace egress {

// Address classes after the IANA IPv4 and IPv6 special-purpose address registries. The text must be
// a literal address (an IPv6 zone "%eth0" is allowed); none when it is not one.
struct AddrClass {
  bool loopback = false;
  bool link_local = false;
  bool multicast = false;
  bool unspecified = false;
  bool reserved = false;
  bool not_global = false;  // "private": not globally reachable (100.64.0.0/10 excepted)
};
std::optional<AddrClass> classify(std::string_view addr);

// blocked_for_http: the HTTP policy's verdict on one literal address (an unparsable text is blocked).
bool blocked_for_http(std::string_view addr);
// blocked_for_wg: loopback, link-local, unspecified or multicast (an unparsable text is blocked).
bool blocked_for_wg(std::string_view addr);

// Resolver: every address a host name resolves to, as literal text; none when resolution fails.
using Resolver = std::function<std::optional<std::vector<std::string>>(const std::string& host)>;
// resolve_all: the system resolver (getaddrinfo), or the one installed by set_resolver.
std::optional<std::vector<std::string>> resolve_all(const std::string& host);
// set_resolver: replaces name resolution (tests); an empty function restores the system resolver.
void set_resolver(Resolver r);
// set_dev_allow_http: sets development mode from code (tests).
void set_dev_allow_http(bool on);

}  // namespace egress
}  // namespace qv
