/*
 * Checks the egress guard mostly through the reason code of each refusal, using tables of URLs,
 * endpoints and addresses. The fixture replaces name resolution with a fixed table and records
 * every name that table is asked for, so tests can also tell whether a lookup took place. Further
 * tests cover the development switch, the stored-key rule and the log text. The last two follow
 * the approved addresses from the decision into the provider's request, using local servers for
 * the request itself.
 */
#include "app/egress.hpp"

#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <map>

#include "agent/http.hpp"
#include "core/http_client.hpp"
#include "core/logging.hpp"
#include "doubles/raw_http.hpp"

namespace qv {
namespace {

// A fixed name table instead of the network: names not listed do not resolve.
class EgressTest : public ::testing::Test {
 protected:
  // Both settings are process-wide, so each test starts from a known state: development mode off
  // and the table as resolver.
  void SetUp() override {
    egress::set_dev_allow_http(false);
    egress::set_resolver([this](const std::string& host) -> std::optional<std::vector<std::string>> {
      asked.push_back(host);
      auto it = names.find(host);
      if (it == names.end()) return std::nullopt;
      return it->second;
    });
  }
  // The installed resolver captures this fixture, so it must be removed before the fixture is
  // destroyed.
  void TearDown() override {
    egress::set_resolver({});
    egress::set_dev_allow_http(false);
  }
  // The mixed names pair a public address with a private one, to show that every answer is
  // checked. Names with a trailing dot need entries of their own because evaluate_url passes the
  // dot on to the resolver.
  std::map<std::string, std::vector<std::string>> names = {
      {"public.example", {"93.184.216.34"}},
      {"v6.example", {"2606:2800:220:1:248:1893:25c8:1946"}},
      {"mixed.example", {"93.184.216.34", "10.0.0.7"}},
      {"mixed6.example", {"2606:2800:220:1:248:1893:25c8:1946", "fd00::5"}},
      {"cgnat.example", {"100.64.3.4"}},
      {"junk.example", {"not-an-address"}},
      {"lan.example", {"192.168.1.20"}},
      {"loop.example", {"8.8.8.8", "127.0.0.1"}},
      {"ll6.example", {"fe80::1"}},
      {"localhost.", {"127.0.0.1"}},
      {QV_OPENAI_API_HOST, {"162.159.140.245"}},
      {QV_ANTHROPIC_API_HOST, {"160.79.104.10"}},
      {QV_VELQA_HOST, {"93.184.216.35"}},
      {std::string(QV_OPENAI_API_HOST) + ".", {"162.159.140.245"}},
      {std::string("eu.") + QV_OPENAI_API_HOST, {"162.159.140.246"}},
  };
  // The names passed to the fixture's resolver, in call order and exactly as the guard wrote them.
  std::vector<std::string> asked;
};

// The reason code of a refusal, or "pass".
template <class F>
std::string verdict(F f) {
  // Catches EgressDenied alone, so any other exception escapes and fails the test instead of
  // passing for a verdict.
  try {
    f();
    return "pass";
  } catch (const EgressDenied& e) {
    EXPECT_EQ(std::string(e.what()), e.reason);
    return e.reason;
  }
}

TEST_F(EgressTest, UrlVerdicts) {
  struct Case {
    const char* url;
    const char* want;
  };
  // The rows are grouped by the stage that decides them: passes, scheme, host extraction, blocked
  // names, literal addresses, then resolved names. In the backslash row some URL readers would
  // take evil.example as the host and others public.example, so the guard gives it none.
  // "localhost." is not in the list of blocked names and is refused through the loopback address
  // it resolves to.
  const Case cases[] = {
      {"https://public.example/v1", "pass"},
      {"https://PUBLIC.Example:8443/v1", "pass"},
      {"https://user:pw@public.example/", "pass"},
      {"https://v6.example", "pass"},
      {"https://93.184.216.34/api", "pass"},
      {"https://[2606:2800:220:1:248:1893:25c8:1946]:443/", "pass"},
      // Shared address space is not counted as private.
      {"https://100.64.0.1/", "pass"},
      {"https://cgnat.example/", "pass"},
      {"http://public.example/", "http_not_allowed"},
      {"HTTP://public.example/", "http_not_allowed"},
      {"ftp://public.example/", "bad_scheme"},
      {"public.example/v1", "bad_scheme"},
      {"file:///etc/passwd", "bad_scheme"},
      {"https:///x", "no_host"},
      {"https://", "no_host"},
      {"https:public.example", "no_host"},
      {"https://user@:443/", "no_host"},
      {"https://[::1/x", "no_host"},
      {"https://[public.example]/", "no_host"},
      {"https://evil.example\\@public.example/", "no_host"},
      {"https://public.example /", "no_host"},
      {"https://localhost/", "blocked_host"},
      {"https://LOCALHOST:8080/", "blocked_host"},
      {"https://[::1]:8080/", "blocked_host"},
      {"https://0.0.0.0/", "blocked_host"},
      {"https://ip6-localhost/", "blocked_host"},
      {"https://10.0.0.5/", "blocked_ip"},
      {"https://172.20.1.1/", "blocked_ip"},
      {"https://192.168.0.1/", "blocked_ip"},
      {"https://169.254.169.254/latest", "blocked_ip"},
      {"https://127.0.0.2/", "blocked_ip"},
      {"https://0.1.2.3/", "blocked_ip"},
      {"https://224.0.0.1/", "blocked_ip"},
      {"https://239.255.255.250/", "blocked_ip"},
      {"https://240.0.0.1/", "blocked_ip"},
      {"https://255.255.255.255/", "blocked_ip"},
      {"https://192.0.2.10/", "blocked_ip"},
      {"https://198.18.0.1/", "blocked_ip"},
      {"https://[::]/", "blocked_ip"},
      {"https://[fe80::1]/", "blocked_ip"},
      {"https://[fe80::1%25eth0]/", "blocked_ip"},
      {"https://[fd12:3456::1]/", "blocked_ip"},
      {"https://[ff02::1]/", "blocked_ip"},
      {"https://[2001:db8::1]/", "blocked_ip"},
      {"https://[::ffff:127.0.0.1]/", "blocked_ip"},
      {"https://[::ffff:10.0.0.1]/", "blocked_ip"},
      {"https://[::ffff:8.8.8.8]/", "blocked_ip"},
      {"https://[fec0::1]/", "blocked_ip"},
      {"https://attacker@10.0.0.5:443/", "blocked_ip"},
      {"https://nowhere.example/", "dns_resolution_failed"},
      {"https://mixed.example/", "blocked_resolved_ip"},
      {"https://mixed6.example/", "blocked_resolved_ip"},
      {"https://lan.example/", "blocked_resolved_ip"},
      {"https://loop.example/", "blocked_resolved_ip"},
      {"https://ll6.example/", "blocked_resolved_ip"},
      {"https://junk.example/", "blocked_resolved_ip"},
      {"https://localhost./", "blocked_resolved_ip"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict([&] { evaluate_url(c.url); }), c.want) << c.url;
}

TEST_F(EgressTest, AddressLiteralsAreNotResolved) {
  EXPECT_EQ(verdict([] { evaluate_url("https://93.184.216.34/"); }), "pass");
  EXPECT_EQ(verdict([] { evaluate_url("https://10.0.0.5/"); }), "blocked_ip");
  // Neither literal, passed or refused, may have reached the resolver.
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(verdict([] { evaluate_url("https://Public.Example/"); }), "pass");
  // One lookup for one URL, with the host already in lower case.
  EXPECT_EQ(asked, std::vector<std::string>{"public.example"});
}

// The switch adds http and nothing else: private addresses, names that resolve to them and other
// schemes are still refused.
TEST_F(EgressTest, DevelopmentModeAllowsHttpButKeepsAddressRules) {
  egress::set_dev_allow_http(true);
  EXPECT_EQ(verdict([] { evaluate_url("http://public.example/"); }), "pass");
  EXPECT_EQ(verdict([] { evaluate_url("http://10.0.0.5/"); }), "blocked_ip");
  EXPECT_EQ(verdict([] { evaluate_url("http://lan.example/"); }), "blocked_resolved_ip");
  EXPECT_EQ(verdict([] { evaluate_url("gopher://public.example/"); }), "bad_scheme");
}

TEST_F(EgressTest, OnlyTheExactValueOneTurnsDevelopmentModeOn) {
  struct Case {
    const char* value;
    bool on;
  };
  // A null value stands for the variable being unset. Near misses such as " 1" must leave the mode
  // off, since the comparison is exact.
  const Case cases[] = {{"1", true}, {"true", false}, {" 1", false}, {"", false}, {nullptr, false}};
  for (const auto& c : cases) {
    if (c.value)
      ::setenv("QUORVANE_DEV_ALLOW_HTTP", c.value, 1);
    else
      ::unsetenv("QUORVANE_DEV_ALLOW_HTTP");
    // The variable is read only inside this call, so it must follow each change of the environment
    // for the change to take effect.
    egress_read_env();
    EXPECT_EQ(dev_allow_http(), c.on) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("QUORVANE_DEV_ALLOW_HTTP");
  // Reading once more after the variable is unset leaves the switch off for whatever runs next.
  egress_read_env();
}

TEST_F(EgressTest, OfficialHostsAndTheKeyRule) {
  std::string openai = QV_OPENAI_API_HOST;
  auto d = evaluate_url("https://" + openai + "/v1");
  EXPECT_EQ(d.host, openai);
  EXPECT_TRUE(d.official);
  EXPECT_TRUE(d.key_allowed);

  std::string upper_host = openai;
  // The cast keeps toupper within its valid range where char is signed.
  for (char& ch : upper_host) ch = char(std::toupper((unsigned char)ch));
  EXPECT_TRUE(evaluate_url("https://" + upper_host + "/v1").official);
  // The trailing dot is ignored for the official comparison, though the lookup uses the dotted
  // name, which has its own entry in the table.
  EXPECT_TRUE(evaluate_url("https://" + openai + "./v1").official);
  EXPECT_TRUE(evaluate_url(std::string("https://") + QV_ANTHROPIC_API_HOST).official);
  EXPECT_TRUE(evaluate_url(VELQA_BASE_URL).official);
  // A subdomain resolves and passes the address rules, but is not official because names are
  // compared whole.
  EXPECT_FALSE(evaluate_url("https://eu." + openai + "/v1").official);

  EXPECT_EQ(verdict([] { assert_http_egress("https://public.example/v1", true); }), "key_host_not_official");
  EXPECT_EQ(verdict([&] { assert_http_egress("https://eu." + openai + "/v1", true); }), "key_host_not_official");
  // Without require_key the same host passes, and the decision still says that it must not receive
  // a key.
  auto free_pass = assert_http_egress("https://public.example/v1", false);
  EXPECT_FALSE(free_pass.official);
  EXPECT_FALSE(free_pass.key_allowed);
  EXPECT_TRUE(assert_http_egress("https://" + openai + "/v1", true).key_allowed);
  // The address rules come before the key rule.
  EXPECT_EQ(verdict([] { assert_http_egress("https://10.0.0.5/v1", true); }), "blocked_ip");
}

TEST_F(EgressTest, WireGuardEndpointVerdicts) {
  struct Case {
    const char* host;
    const char* want;
  };
  const Case cases[] = {
      {"10.1.2.3", "pass"},
      {"192.168.7.1", "pass"},
      {"fd00::1", "pass"},
      {"93.184.216.34", "pass"},
      {"100.64.0.9", "pass"},
      {"public.example", "pass"},
      {"lan.example", "pass"},
      {"mixed.example", "pass"},
      {"127.0.0.1", "wg_blocked_ip"},
      {"127.8.9.10", "wg_blocked_ip"},
      {"169.254.1.1", "wg_blocked_ip"},
      {"224.0.0.5", "wg_blocked_ip"},
      {"::", "wg_blocked_ip"},
      {"fe80::1", "wg_blocked_ip"},
      {"ff02::1", "wg_blocked_ip"},
      {"::ffff:127.0.0.1", "wg_blocked_ip"},
      {"[fe80::1]", "wg_blocked_ip"},
      {"", "wg_blocked_host"},
      {"   ", "wg_blocked_host"},
      {"LOCALHOST.", "wg_blocked_host"},
      {" localhost ", "wg_blocked_host"},
      {"0.0.0.0", "wg_blocked_host"},
      {"::1", "wg_blocked_host"},
      {"[::1]", "wg_blocked_host"},
      {"nowhere.example", "wg_dns_failed"},
      {"loop.example", "wg_blocked_resolved_ip"},
      {"ll6.example", "wg_blocked_resolved_ip"},
      {"junk.example", "wg_blocked_resolved_ip"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict([&] { assert_wg_endpoint(c.host); }), c.want) << c.host;
}

TEST_F(EgressTest, LogsNeverNameTheDestination) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  // The pattern keeps only level and message, and the empty line ending lets the captured lines be
  // compared as plain strings.
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%l %v", spdlog::pattern_time_type::local, ""));
  auto logger = log::get("quorvane.egress");
  auto old_level = logger->level();
  // The level is lowered so that a debug message naming the destination would be captured too.
  logger->set_level(spdlog::level::debug);
  logger->sinks().push_back(sink);

  // The query holds a marker word, so a logged URL would show up in the comparison below.
  EXPECT_EQ(verdict([] { assert_http_egress("https://public.example/v1?k=secret", true); }), "key_host_not_official");
  assert_wg_endpoint("10.1.2.3");
  assert_wg_endpoint("lan.example");  // private after resolution: allowed without a log
  assert_wg_endpoint("public.example");
  auto lines = sink->last_formatted();
  // The whole list is compared, so an extra line fails the test as surely as a changed one. Four
  // calls give two lines, since the two resolved names log nothing.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "warning egress recusado: host não-oficial não recebe a chave do cofre (R2)",
                       "info WG Endpoint em faixa privada — permitido (VPN p/ rede interna)",
                   }));

  auto& sinks = logger->sinks();
  // The logger is shared by name across the process, so the sink is taken out and the old level
  // restored for later tests.
  sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
  logger->set_level(old_level);
}

TEST_F(EgressTest, AddressClasses) {
  struct Case {
    const char* addr;
    bool loopback, link_local, multicast, unspecified, reserved, not_global;
  };
  const Case cases[] = {
      {"127.0.0.1", true, false, false, false, false, true},
      {"169.254.3.3", false, true, false, false, false, true},
      {"224.1.1.1", false, false, true, false, false, false},
      {"0.0.0.0", false, false, false, true, false, true},
      {"240.1.1.1", false, false, false, false, true, true},
      {"100.64.0.1", false, false, false, false, false, false},
      {"192.0.0.9", false, false, false, false, false, false},
      {"192.0.0.8", false, false, false, false, false, true},
      {"8.8.8.8", false, false, false, false, false, false},
      {"::1", true, false, false, false, true, true},
      {"::", false, false, false, true, true, true},
      {"fe80::1%eth0", false, true, false, false, false, true},
      {"ff05::2", false, false, true, false, false, false},
      {"2001:4860:4860::8888", false, false, false, false, false, false},
      {"2001:3::1", false, false, false, false, false, false},
      {"2001:2::1", false, false, false, false, false, true},
      {"::ffff:169.254.0.1", false, true, false, false, true, true},
  };
  for (const auto& c : cases) {
    auto k = egress::classify(c.addr);
    // ASSERT stops the test here, because the lines below dereference the result.
    ASSERT_TRUE(k) << c.addr;
    EXPECT_EQ(k->loopback, c.loopback) << c.addr;
    EXPECT_EQ(k->link_local, c.link_local) << c.addr;
    EXPECT_EQ(k->multicast, c.multicast) << c.addr;
    EXPECT_EQ(k->unspecified, c.unspecified) << c.addr;
    EXPECT_EQ(k->reserved, c.reserved) << c.addr;
    EXPECT_EQ(k->not_global, c.not_global) << c.addr;
  }
  for (const char* bad : {"", "1.2.3", "010.0.0.1", "example.com", "fe80::1%", "1.2.3.4.5", "[::1]"})
    EXPECT_FALSE(egress::classify(bad)) << bad;
  // Text that is no address is refused by both policies, although classify merely returns none for
  // it.
  EXPECT_TRUE(egress::blocked_for_http("garbage"));
  EXPECT_TRUE(egress::blocked_for_wg("garbage"));
}

TEST_F(EgressTest, SystemResolverHandlesLiteralsAndFailures) {
  // An empty function takes out the fixture's table, so the calls below go through getaddrinfo. A
  // numeric address needs no name server, which keeps the test off the network.
  egress::set_resolver({});
  auto v4 = egress::resolve_all("127.0.0.1");
  ASSERT_TRUE(v4);
  // Exactly one entry is expected, which relies on the lookup being limited to one socket type.
  EXPECT_EQ(*v4, std::vector<std::string>{"127.0.0.1"});
  EXPECT_FALSE(egress::resolve_all(""));
}

// DNS rebinding: the guard resolves a name once, checks every answer, and its decision carries
// exactly the addresses it checked; the provider's request is pinned to them. A resolver that
// answers a public address first and a loopback address afterwards never has its second answer used.
TEST_F(EgressTest, DecisionCarriesTheCheckedAnswerOnly) {
  int calls = 0;
  egress::set_resolver([&](const std::string&) -> std::optional<std::vector<std::string>> {
    // The first call answers with a public address and later ones with loopback, as a rebinding
    // name server would.
    return ++calls == 1 ? std::vector<std::string>{"93.184.216.34"} : std::vector<std::string>{"127.0.0.1"};
  });
  EgressDecision d = assert_http_egress("https://" QV_OPENAI_API_HOST "/v1", true);
  // A count of one shows that the policy check and the key rule share a single lookup.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(d.addresses, std::vector<std::string>{"93.184.216.34"});
  std::string host = QV_OPENAI_API_HOST;
  // The address is pinned for the host both with and without its trailing dot, so neither spelling
  // is left to a fresh lookup.
  EXPECT_EQ(http::resolve_entries(d.host, 443, d.addresses),
            (std::vector<std::string>{host + ":443:93.184.216.34", host + ".:443:93.184.216.34"}));
  // The second answer would now be refused, and is never part of a decision made earlier.
  EXPECT_THROW(assert_http_egress("https://" QV_OPENAI_API_HOST "/v1", true), EgressDenied);
  // A literal address is its own approved address.
  EXPECT_EQ(evaluate_url("https://93.184.216.34/x").addresses, std::vector<std::string>{"93.184.216.34"});
}

// The provider's request connects where the decision says, not where a fresh lookup points: here
// "localhost" resolves to 127.0.0.1 (a decoy) while the decision approved 127.0.0.2.
TEST_F(EgressTest, ProviderRequestFollowsTheDecisionNotALaterLookup) {
  using qvtest::RawHttpServer;
  // The approved server starts first, on a port that the decoy then reuses on 127.0.0.1. With the
  // same port on both addresses, only the choice of address decides which server a request
  // reaches.
  RawHttpServer approved([](int fd, const std::string&) { RawHttpServer::send_all(fd, RawHttpServer::reply(200, "{\"where\": \"approved\"}")); },
                         "127.0.0.2");
  RawHttpServer decoy([](int fd, const std::string&) { RawHttpServer::send_all(fd, RawHttpServer::reply(200, "{\"where\": \"decoy\"}")); },
                      "127.0.0.1", approved.port());
  agent::http::Request req;
  req.url = "http://localhost:" + std::to_string(approved.port()) + "/v1/models";
  // The decision is built by hand because evaluate_url would refuse both plain http and the name
  // localhost.
  req.approved = EgressDecision{"localhost", false, false, {"127.0.0.2"}};
  EXPECT_EQ(agent::http::json_reply(req)["where"], "approved");
  req.approved = EgressDecision{"localhost", false, false, {"127.0.0.3"}};
  EXPECT_THROW(agent::http::json_reply(req), agent::http::ProviderFailure);
  // The hit counts confirm it from the servers' side: the first request reached the approved
  // server, and the failed one reached neither.
  EXPECT_EQ(decoy.hits(), 0);
  EXPECT_EQ(approved.hits(), 1);
}

}  // namespace
}  // namespace qv
