#include "term/wg.hpp"

#include <gtest/gtest.h>

#include <map>

#include "egress.hpp"

namespace qv::term::wg {
namespace {

class WgValidateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    egress::set_resolver([](const std::string& host) -> std::optional<std::vector<std::string>> {
      static const std::map<std::string, std::vector<std::string>> names = {
          {"vpn.example", {"93.184.216.34"}},
          {"lan.example", {"10.9.8.7"}},
          {"lo.example", {"93.184.216.34", "127.0.0.1"}},
      };
      auto it = names.find(host);
      if (it == names.end()) return std::nullopt;
      return it->second;
    });
  }
  void TearDown() override { egress::set_resolver({}); }
};

// The check's message, or "ok".
std::string check(const std::string& text) {
  try {
    validate_wg_quick(text);
    return "ok";
  } catch (const WgError& e) {
    return e.what();
  }
}

std::string conf(const std::string& endpoint_lines, const std::string& extra = "") {
  return "[Interface]\nPrivateKey = c2VjcmV0LWtleS1ub3QtcmVhbC1idXQtMzItYnl0ZXM=\nAddress = 10.200.0.2/32\n\n"
         "[Peer]\nPublicKey = cHVibGljLWtleS1ub3QtcmVhbC1idXQtMzItYnl0ZXM=\nAllowedIPs = 10.200.0.0/24\n" +
         endpoint_lines + extra;
}

const std::string REFUSED = "Endpoint WG recusado pela política de egress (";
const std::string NO_HOST = "Endpoint do [Peer] sem host válido";
const std::string BAD_SECTION = "config WG com seção não permitida (apenas [Interface] e [Peer])";

TEST_F(WgValidateTest, ShapeTable) {
  struct Case {
    std::string name, text, want;
  };
  const Case cases[] = {
      {"well formed", conf("Endpoint = vpn.example:51820\n"), "ok"},
      {"empty", "", "config WG vazia"},
      {"blanks", " \n\t\n ", "config WG vazia"},
      {"no sections", "PrivateKey = x\nEndpoint = vpn.example:1\n", "config WG sem [Interface]/[Peer]"},
      {"no peer", "[Interface]\nPrivateKey = x\nEndpoint = vpn.example:1\n", "config WG sem [Interface]/[Peer]"},
      {"no interface", "[Peer]\nPrivateKey = x\nEndpoint = vpn.example:1\n", "config WG sem [Interface]/[Peer]"},
      {"no private key", "[Interface]\nAddress = 10.0.0.2/32\n[Peer]\nEndpoint = vpn.example:1\n",
       "config WG sem PrivateKey"},
      {"no endpoint", conf(""), "config WG sem Endpoint no [Peer]"},
      {"endpoint only in a comment", conf("# Endpoint = vpn.example:1\n"), NO_HOST},
      {"empty endpoint", conf("Endpoint =\n"), NO_HOST},
      {"endpoint of a bare port", conf("Endpoint = :51820\n"), NO_HOST},
      {"unclosed bracket", conf("Endpoint = [2606:2800::1:51820\n"), NO_HOST},
      {"bracketed IPv6 public", conf("Endpoint = [2606:2800:220:1::1]:51820\n"), "ok"},
      {"bracketed IPv6 loopback", conf("Endpoint = [::1]:51820\n"), REFUSED + "wg_blocked_host)"},
      {"bracketed IPv6 link-local", conf("Endpoint = [fe80::1]:51820\n"), REFUSED + "wg_blocked_ip)"},
      {"name without port", conf("endpoint=vpn.example\n"), "ok"},
      {"loopback address", conf("Endpoint = 127.0.0.1:51820\n"), REFUSED + "wg_blocked_ip)"},
      {"private address", conf("Endpoint = 10.0.0.1:51820\n"), "ok"},
      {"private name", conf("Endpoint = lan.example:51820\n"), "ok"},
      {"localhost in capitals", conf("Endpoint = LOCALHOST.:51820\n"), REFUSED + "wg_blocked_host)"},
      {"name resolving to loopback", conf("Endpoint = lo.example:51820\n"), REFUSED + "wg_blocked_resolved_ip)"},
      {"unresolvable name is deferred", conf("Endpoint = inner.corp:51820\n"), "ok"},
      {"upper-case headers", "[INTERFACE]\nPRIVATEKEY = x\n[PEER]\nENDPOINT = vpn.example:51820\n", "ok"},
      {"mixed-case headers", "[interface]\nPrivateKey = x\n[pEER]\nEndpoint = vpn.example:51820\n", "ok"},
      {"two peers, both good",
       conf("Endpoint = vpn.example:51820\n", "\n[Peer]\nPublicKey = y\nEndpoint = 10.1.1.1:51820\n"), "ok"},
      {"two peers, second on loopback",
       conf("Endpoint = vpn.example:51820\n", "\n[Peer]\nPublicKey = y\nEndpoint = 127.0.0.1:51820\n"),
       REFUSED + "wg_blocked_ip)"},
      {"two peers, second without host",
       conf("Endpoint = vpn.example:51820\n", "\n[Peer]\nPublicKey = y\nEndpoint = \n"), NO_HOST},
      {"two peers, first unresolvable, second on multicast",
       conf("Endpoint = inner.corp:51820\n", "\n[Peer]\nPublicKey = y\nEndpoint = 224.0.0.1:51820\n"),
       REFUSED + "wg_blocked_ip)"},
      {"socks listener section",
       conf("Endpoint = vpn.example:51820\n", "\n[Socks5]\nBindAddress = 0.0.0.0:1080\n"), BAD_SECTION},
      {"http listener in lower case",
       conf("Endpoint = vpn.example:51820\n", "\n[http]\nBindAddress = 0.0.0.0:8080\n"), BAD_SECTION},
      {"tunnel section", conf("Endpoint = vpn.example:51820\n", "\n  [TCPServerTunnel]\nListenPort = 22\n"),
       BAD_SECTION},
      {"header with trailing text", conf("Endpoint = vpn.example:51820\n", "[Peer] [Socks5]\n"), BAD_SECTION},
      {"unclosed header", conf("Endpoint = vpn.example:51820\n", "[Socks5\n"), BAD_SECTION},
      {"header with a comment", conf("Endpoint = vpn.example:51820\n", "[Peer] # backup\nEndpoint = vpn.example:1\n"),
       "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.text), c.want) << c.name;
}

TEST_F(WgValidateTest, SizeLimitCountsUtf8Bytes) {
  std::string base = conf("Endpoint = vpn.example:51820\n") + "# ";
  std::string fill(MAX_CONFIG_BYTES - base.size(), 'x');
  EXPECT_EQ(check(base + fill), "ok");
  EXPECT_EQ(check(base + fill + "x"), "config WG grande demais");
  // Two bytes per "é": one character over the byte limit counts as two bytes.
  std::string wide = base + std::string(MAX_CONFIG_BYTES - base.size() - 1, 'x') + "é";
  EXPECT_EQ(check(wide), "config WG grande demais");
}

TEST_F(WgValidateTest, MessagesNeverCarryTheConfiguration) {
  std::string secret = "PrivateKey = SECRET-KEY-MATERIAL";
  std::string text = "[Interface]\n" + secret + "\n[Peer]\nEndpoint = 127.0.0.1:1\n[Socks5]\n";
  std::string msg = check(text);
  EXPECT_NE(msg, "ok");
  EXPECT_EQ(msg.find("SECRET"), std::string::npos);
  EXPECT_EQ(msg.find("127.0.0.1"), std::string::npos);
}

}  // namespace
}  // namespace qv::term::wg
