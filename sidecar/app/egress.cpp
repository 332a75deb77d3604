/*
 * Decides whether an outbound URL or WireGuard endpoint may be contacted, by taking the host out
 * of the text, refusing known local names, and classing the literal address or every address the
 * name resolves to. Addresses are parsed into bytes and matched against prefix tables, and the
 * resulting class flags are weighed differently by the HTTP and the WireGuard policy. A passed
 * HTTP check hands back the addresses it examined, so the caller can connect without a second
 * lookup. The development switch and the replaceable resolver are process-wide state, held in an
 * atomic and behind a mutex.
 */
#include "app/egress.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/logging.hpp"
#include "core/pyrules.hpp"

namespace qv {

namespace {

std::atomic<bool> g_dev_allow_http{false};
// Guards g_resolver, which resolve_all copies and set_resolver replaces.
std::mutex g_resolver_mu;
egress::Resolver g_resolver;  // empty: the system resolver

// Compared whole and in lower case, so callers must lower the host first. Both spellings of ::1
// are needed: split_url removes the brackets, while assert_wg_endpoint looks here before it
// removes them.
const char* const BLOCKED_HOSTS[] = {"localhost", "::1", "[::1]", "0.0.0.0", "ip6-localhost"};

bool is_blocked_name(std::string_view h) {
  return std::find(std::begin(BLOCKED_HOSTS), std::end(BLOCKED_HOSTS), h) != std::end(BLOCKED_HOSTS);
}

// A parsed literal address: 4 bytes (IPv4) or 16 bytes (IPv6).
struct Addr {
  // An IPv4 address fills the first four bytes and the rest stay zero, so v6 must be compared
  // before the bytes are.
  std::array<uint8_t, 16> b{};
  bool v6 = false;
};

// A colon selects IPv6, and a zone is cut off before parsing, so "fe80::1%eth0" is read as
// fe80::1. inet_pton takes only the full dotted form for IPv4, so "1.2.3" gives none and its
// callers treat it as a name.
std::optional<Addr> parse_addr(std::string_view text) {
  std::string s(text);
  Addr a;
  if (s.find(':') != std::string::npos) {
    if (auto pct = s.find('%'); pct != std::string::npos) {
      if (pct + 1 >= s.size()) return std::nullopt;  // an empty zone is no address
      s.resize(pct);
    }
    if (::inet_pton(AF_INET6, s.c_str(), a.b.data()) != 1) return std::nullopt;
    a.v6 = true;
    return a;
  }
  if (::inet_pton(AF_INET, s.c_str(), a.b.data()) != 1) return std::nullopt;
  return a;
}

// A network written as "address/prefix", parsed once.
struct Net {
  Addr base;
  int len = 0;
};

// The text must be a valid address, a slash and a prefix length, as in the tables below: the parse
// result is dereferenced without a check.
Net net(const char* text) {
  std::string s(text);
  auto slash = s.find('/');
  Net n;
  n.base = *parse_addr(s.substr(0, slash));
  n.len = std::atoi(s.c_str() + slash + 1);
  return n;
}

bool in_net(const Addr& a, const Net& n) {
  if (a.v6 != n.base.v6) return false;
  int full = n.len / 8, rest = n.len % 8;
  if (std::memcmp(a.b.data(), n.base.b.data(), size_t(full)) != 0) return false;
  // A prefix on a byte boundary ends here. For a /128 this also keeps the code from reading b[16],
  // one past the end of the array.
  if (rest == 0) return true;
  uint8_t mask = uint8_t(0xff << (8 - rest));
  return (a.b[size_t(full)] & mask) == (n.base.b[size_t(full)] & mask);
}

bool in_any(const Addr& a, const std::vector<Net>& nets) {
  return std::any_of(nets.begin(), nets.end(), [&](const Net& n) { return in_net(a, n); });
}

std::vector<Net> nets(std::initializer_list<const char*> l) {
  std::vector<Net> out;
  for (const char* s : l) out.push_back(net(s));
  return out;
}

// The special-purpose registries: entries whose "globally reachable" is false, with the
// registries' globally reachable exceptions inside them. 100.64.0.0/10 (shared address space) is
// deliberately absent: it is not treated as private.
const std::vector<Net>& v4_not_global() {
  static const auto n = nets({"0.0.0.0/8", "10.0.0.0/8", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12",
                              "192.0.0.0/24", "192.0.2.0/24", "192.168.0.0/16", "198.18.0.0/15",
                              "198.51.100.0/24", "203.0.113.0/24", "240.0.0.0/4", "255.255.255.255/32"});
  return n;
}
const std::vector<Net>& v4_global_exceptions() {
  static const auto n = nets({"192.0.0.9/32", "192.0.0.10/32"});
  return n;
}
const std::vector<Net>& v6_not_global() {
  static const auto n = nets({"::1/128", "::/128", "::ffff:0:0/96", "64:ff9b:1::/48", "100::/64", "2001::/23",
                              "2001:db8::/32", "3fff::/20", "5f00::/16", "fc00::/7", "fe80::/10"});
  return n;
}
// Each entry lies inside 2001::/23 of the list above. That prefix spans 2001:0:: to 2001:1ff::, so
// 2001:3::1 is global through its exception while 2001:2::1 is not.
const std::vector<Net>& v6_global_exceptions() {
  static const auto n = nets({"2001:1::1/128", "2001:1::2/128", "2001:1::3/128", "2001:3::/32",
                              "2001:4:112::/48", "2001:20::/28", "2001:30::/28"});
  return n;
}
// IPv6 space reserved by the IETF outside the assigned unicast, unique-local, link-local and
// multicast blocks, and the deprecated site-local block.
const std::vector<Net>& v6_reserved() {
  static const auto n = nets({"::/8", "100::/8", "200::/7", "400::/6", "800::/5", "1000::/4", "4000::/3", "6000::/3",
                              "8000::/3", "a000::/3", "c000::/3", "e000::/4", "f000::/5", "f800::/6", "fe00::/9",
                              "fec0::/10"});
  return n;
}
// The blocked networks of the HTTP policy, checked on top of the classes.
const std::vector<Net>& blocked_nets() {
  static const auto n = nets({"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "127.0.0.0/8", "169.254.0.0/16",
                              "0.0.0.0/8", "::1/128", "fc00::/7", "fe80::/10"});
  return n;
}

egress::AddrClass classify_v4(const Addr& a) {
  static const Net loop = net("127.0.0.0/8"), ll = net("169.254.0.0/16"), mc = net("224.0.0.0/4"),
                   unspec = net("0.0.0.0/32"), res = net("240.0.0.0/4");
  egress::AddrClass c;
  c.loopback = in_net(a, loop);
  c.link_local = in_net(a, ll);
  c.multicast = in_net(a, mc);
  c.unspecified = in_net(a, unspec);
  c.reserved = in_net(a, res);
  c.not_global = in_any(a, v4_not_global()) && !in_any(a, v4_global_exceptions());
  return c;
}

// Works as classify_v4 does, except that reserved comes from a table of many blocks. Since ::/8 is
// among them, ::1 and :: are reserved as well as loopback or unspecified.
egress::AddrClass classify_v6(const Addr& a) {
  static const Net loop = net("::1/128"), ll = net("fe80::/10"), mc = net("ff00::/8"), unspec = net("::/128"),
                   mapped = net("::ffff:0:0/96");
  egress::AddrClass c;
  c.loopback = in_net(a, loop);
  c.link_local = in_net(a, ll);
  c.multicast = in_net(a, mc);
  c.unspecified = in_net(a, unspec);
  c.reserved = in_any(a, v6_reserved());
  c.not_global = in_any(a, v6_not_global()) && !in_any(a, v6_global_exceptions());
  if (in_net(a, mapped)) {
    // An IPv4-mapped address reaches the IPv4 address inside it: it has that address's classes too.
    Addr v4;
    std::memcpy(v4.b.data(), a.b.data() + 12, 4);
    auto inner = classify_v4(v4);
    c.loopback |= inner.loopback;
    c.link_local |= inner.link_local;
    c.multicast |= inner.multicast;
    c.unspecified |= inner.unspecified;
    c.reserved |= inner.reserved;
  }
  return c;
}

std::optional<std::vector<std::string>> system_resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (host.empty() || ::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return std::nullopt;
  std::vector<std::string> out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* src = nullptr;
    if (p->ai_family == AF_INET)
      src = &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr;
    else if (p->ai_family == AF_INET6)
      src = &reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr;
    if (!src || !::inet_ntop(p->ai_family, src, buf, sizeof buf)) {
      // The placeholder cannot be parsed as an address, so both policies refuse it and with it the
      // whole name. Skipping the entry instead would approve a name on an incomplete check.
      out.push_back("?");  // an address we cannot read counts as blocked
      continue;
    }
    out.push_back(buf);
  }
  ::freeaddrinfo(res);
  if (out.empty()) return std::nullopt;
  return out;
}

std::string strip_trailing_dots(std::string s) {
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// The cast matters where char is signed: without it, bytes from 0x80 up, as in UTF-8 text, would
// be negative and count as control characters.
bool is_c0_or_space(char ch) { return (unsigned char)ch <= 0x20; }

// split_url: the URL's scheme (lower case) and host (without user information, port or brackets, in
// lower case; empty when there is none). A URL whose authority cannot be read unambiguously (white
// space or control characters, a backslash, unbalanced brackets, a bracketed host that is no IPv6
// address) is given no host, so that no HTTP client can read another host out of it than we did.
std::pair<std::string, std::string> split_url(std::string_view url) {
  while (!url.empty() && is_c0_or_space(url.front())) url.remove_prefix(1);
  while (!url.empty() && is_c0_or_space(url.back())) url.remove_suffix(1);
  std::string scheme;
  std::string_view rest = url;
  auto colon = url.find(':');
  // Without a valid scheme before the first colon, scheme stays empty and evaluate_url answers
  // "bad_scheme". "public.example:443/x" ends there too, because "public.example" is itself a
  // well-formed scheme.
  if (colon != std::string_view::npos && colon > 0 && std::isalpha((unsigned char)url[0])) {
    auto s = url.substr(0, colon);
    bool ok = std::all_of(s.begin(), s.end(), [](char ch) {
      return std::isalnum((unsigned char)ch) || ch == '+' || ch == '-' || ch == '.';
    });
    if (ok) {
      scheme = lower(std::string(s));
      rest = url.substr(colon + 1);
    }
  }
  if (rest.substr(0, 2) != "//") return {scheme, ""};
  rest.remove_prefix(2);
  // The authority ends at the first slash, question mark or hash, so an "@" in the path or query
  // cannot be mistaken for the end of the user information.
  std::string_view netloc = rest.substr(0, rest.find_first_of("/?#"));
  // The whole URL is searched, not just the authority, so a space in the path also leaves it
  // without a host.
  bool unsafe = std::any_of(url.begin(), url.end(),
                            [](char ch) { return is_c0_or_space(ch) || ch == 0x7f || ch == '\\'; });
  if (unsafe) return {scheme, ""};
  auto at = netloc.rfind('@');
  std::string_view hostinfo = at == std::string_view::npos ? netloc : netloc.substr(at + 1);
  bool open = hostinfo.find('[') != std::string_view::npos, close = hostinfo.find(']') != std::string_view::npos;
  if (open != close) return {scheme, ""};
  std::string host;
  if (open) {
    auto b = hostinfo.find('['), e = hostinfo.find(']', b);
    // An opening bracket must be the first character of the host part, with its partner after it.
    if (e == std::string_view::npos || b != 0) return {scheme, ""};
    host = std::string(hostinfo.substr(b + 1, e - b - 1));
    auto addr = parse_addr(host);
    if (!addr || !addr->v6) return {scheme, ""};
  } else {
    // "user@:443" leaves an empty host here, which evaluate_url refuses as "no_host".
    host = std::string(hostinfo.substr(0, hostinfo.find(':')));
  }
  return {scheme, lower(host)};
}

// One blocked address is enough to refuse the name, since a client might connect to any address in
// the list.
bool any_blocked(const std::vector<std::string>& addrs, bool (*blocked)(std::string_view)) {
  return std::any_of(addrs.begin(), addrs.end(), [&](const std::string& a) { return blocked(a); });
}

}  // namespace

void egress_read_env() {
  const char* v = std::getenv("QUORVANE_DEV_ALLOW_HTTP");
  g_dev_allow_http = v != nullptr && std::string_view(v) == "1";
}

bool dev_allow_http() { return g_dev_allow_http; }

namespace egress {

std::optional<AddrClass> classify(std::string_view text) {
  auto a = parse_addr(text);
  if (!a) return std::nullopt;
  return a->v6 ? classify_v6(*a) : classify_v4(*a);
}

// Text that cannot be parsed counts as blocked, which also covers the "?" entries of
// system_resolve.
bool blocked_for_http(std::string_view text) {
  auto a = parse_addr(text);
  if (!a) return true;
  auto c = a->v6 ? classify_v6(*a) : classify_v4(*a);
  return c.loopback || c.link_local || c.not_global || c.reserved || c.multicast || c.unspecified ||
         in_any(*a, blocked_nets());
}

bool blocked_for_wg(std::string_view text) {
  auto c = classify(text);
  if (!c) return true;
  return c->loopback || c->link_local || c->unspecified || c->multicast;
}

std::optional<std::vector<std::string>> resolve_all(const std::string& host) {
  Resolver r;
  {
    std::lock_guard lk(g_resolver_mu);
    // The resolver is copied under the lock and called after it is released, so a slow lookup does
    // not hold up other threads and a resolver may itself call set_resolver.
    r = g_resolver;
  }
  try {
    auto out = r ? r(host) : system_resolve(host);
    // An empty list becomes a failure: any_blocked finds nothing to refuse in it, and the name
    // would otherwise pass with no address checked.
    if (out && out->empty()) return std::nullopt;
    return out;
  } catch (const std::exception&) {
    return std::nullopt;  // any failure of resolution counts as "does not resolve"
  }
}

void set_resolver(Resolver r) {
  std::lock_guard lk(g_resolver_mu);
  g_resolver = std::move(r);
}

void set_dev_allow_http(bool on) { g_dev_allow_http = on; }

}  // namespace egress

EgressDecision evaluate_url(std::string_view url) {
  auto [scheme, host] = split_url(url);
  if (scheme == "http") {
    if (!dev_allow_http()) throw EgressDenied("http_not_allowed");
  } else if (scheme != "https") {
    throw EgressDenied("bad_scheme");
  }
  if (host.empty()) throw EgressDenied("no_host");
  if (is_blocked_name(host)) throw EgressDenied("blocked_host");
  std::vector<std::string> approved;
  // A literal address is judged directly and becomes its own approved address, with no lookup.
  if (egress::classify(host)) {
    if (egress::blocked_for_http(host)) throw EgressDenied("blocked_ip");
    approved = {host};
  } else {
    auto addrs = egress::resolve_all(host);
    if (!addrs) throw EgressDenied("dns_resolution_failed");
    if (any_blocked(*addrs, egress::blocked_for_http)) throw EgressDenied("blocked_resolved_ip");
    approved = std::move(*addrs);
  }
  // Trailing dots are dropped just for this comparison, so "api.openai.com." counts as official
  // while the decision keeps the host as written. The match is on the whole name, so a subdomain
  // of an official host does not qualify.
  std::string bare = strip_trailing_dots(host);
  bool official = std::find(OFFICIAL_HOSTS.begin(), OFFICIAL_HOSTS.end(), bare) != OFFICIAL_HOSTS.end();
  return EgressDecision{host, official, official, std::move(approved)};
}

EgressDecision assert_http_egress(std::string_view url, bool require_key) {
  // The URL policy runs first, so a blocked address is reported as such even when the host is also
  // not an official one.
  EgressDecision d = evaluate_url(url);
  if (require_key && !d.official) {
    log::get("quorvane.egress")->warn("egress recusado: host não-oficial não recebe a chave do cofre (R2)");
    throw EgressDenied("key_host_not_official");
  }
  return d;
}

void assert_wg_endpoint(std::string_view raw) {
  // Spaces, case and trailing dots are removed before the name check, so " LOCALHOST. " is refused
  // as a blocked name without a lookup.
  std::string host = strip_trailing_dots(lower(strip(raw)));
  if (host.empty() || is_blocked_name(host)) throw EgressDenied("wg_blocked_host");
  // A bracketed literal is the address inside the brackets.
  std::string literal = host;
  if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']')
    literal = literal.substr(1, literal.size() - 2);
  // A literal is settled here, without resolution. A private one is allowed and logged with a
  // fixed text that leaves the address out.
  if (auto c = egress::classify(literal)) {
    if (egress::blocked_for_wg(literal)) throw EgressDenied("wg_blocked_ip");
    if (c->not_global)
      log::get("quorvane.egress")->info("WG Endpoint em faixa privada — permitido (VPN p/ rede interna)");
    return;
  }
  auto addrs = egress::resolve_all(host);
  if (!addrs) throw EgressDenied("wg_dns_failed");
  if (any_blocked(*addrs, egress::blocked_for_wg)) throw EgressDenied("wg_blocked_resolved_ip");
}

}  // namespace qv
