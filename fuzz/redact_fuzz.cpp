// The assistant's redaction of a terminal excerpt: any bytes are refused with the block rules'
// labels, or masked; masking what was masked changes nothing more; and the refusal names exactly
// the block rules that match, never the matched text.
#include "agent/redact.hpp"
#include "errors.hpp"
#include "fuzz_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = qvfuzz::text(data, size);
  auto labels = qv::agent::scan_block(in);
  try {
    qv::agent::Masked m = qv::agent::redact(in);
    qvfuzz::require(labels.empty(), "an excerpt with a secret passed redaction");
    qvfuzz::require(qv::agent::mask(m.text).text == m.text, "masking a masked excerpt changed it again");
  } catch (const qv::RpcError& e) {
    qvfuzz::require(!labels.empty(), "a clean excerpt was refused");
    qvfuzz::require(e.data && (*e.data)["reasons"] == qv::ojson(labels), "the refusal does not name the rules that matched");
  }
  return 0;
}
