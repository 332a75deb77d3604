// The WireGuard configuration check and the scrubbing of wireproxy's output, with name resolution
// through the outbound guard's seam (names resolve to addresses chosen by the input).
#include "app/egress.hpp"
#include "fake_resolver.hpp"
#include "fuzz_common.hpp"
#include "term/wg.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qvfuzz::use_hashed_resolver();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = qvfuzz::text(data, size);
  try {
    qv::wg::validate_wg_quick(in);
  } catch (const qv::term::wg::WgError&) {
  } catch (const qv::EgressDenied&) {
  }
  (void)qv::term::wg::scrubbed_tail(in);
  return 0;
}
