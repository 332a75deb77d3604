// The outbound guard reading URLs and literal addresses, with name resolution through its seam
// (names resolve to addresses chosen by the input, or fail).
#include "egress.hpp"
#include "fuzz_common.hpp"

namespace {

std::optional<std::vector<std::string>> fake_resolve(const std::string& host) {
  static const char* const ADDRS[] = {"127.0.0.1", "10.1.2.3", "93.184.216.34", "::1",
                                      "fe80::1%eth0", "2001:db8::1", "::ffff:127.0.0.1", "100.64.0.1"};
  size_t h = std::hash<std::string>{}(host);
  if (h % 6 == 0) return std::nullopt;
  return std::vector<std::string>{ADDRS[h % 8], ADDRS[(h / 8) % 8]};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qv::egress::set_resolver(fake_resolve);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = qvfuzz::text(data, size);
  for (bool dev : {false, true}) {
    qv::egress::set_dev_allow_http(dev);
    for (bool key : {false, true}) {
      try {
        (void)qv::assert_http_egress(in, key);
      } catch (const qv::EgressDenied&) {
      }
    }
  }
  try {
    qv::assert_wg_endpoint(in);
  } catch (const qv::EgressDenied&) {
  }
  if (auto c = qv::egress::classify(in)) qvfuzz::require(qv::egress::blocked_for_wg(in) == (c->loopback || c->link_local || c->unspecified || c->multicast), "WireGuard verdict disagrees with the class");
  return 0;
}
