// The WireGuard configuration check and the scrubbing of wireproxy's output, with name resolution
// through the outbound guard's seam (names resolve to addresses chosen by the input).
#include "egress.hpp"
#include "fuzz_common.hpp"
#include "term/wg.hpp"

namespace {

std::optional<std::vector<std::string>> fake_resolve(const std::string& host) {
  static const char* const ADDRS[] = {"127.0.0.1", "10.1.2.3", "93.184.216.34", "::1", "fe80::1", "2001:db8::1", "0.0.0.0"};
  size_t h = std::hash<std::string>{}(host);
  if (h % 5 == 0) return std::nullopt;
  return std::vector<std::string>{ADDRS[h % 7], ADDRS[(h / 7) % 7]};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qv::egress::set_resolver(fake_resolve);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = qvfuzz::text(data, size);
  try {
    qv::term::wg::validate_wg_quick(in);
  } catch (const qv::term::wg::WgError&) {
  } catch (const qv::EgressDenied&) {
  }
  (void)qv::term::wg::scrubbed_tail(in);
  return 0;
}
