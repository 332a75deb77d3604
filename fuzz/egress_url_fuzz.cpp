// The outbound guard reading URLs and literal addresses, with name resolution through its seam
// (names resolve to addresses chosen by the input, or fail).
#include "app/egress.hpp"
#include "fake_resolver.hpp"
#include "fuzz_common.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qvfuzz::use_hashed_resolver();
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
