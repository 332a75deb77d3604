// The small decoders every reader leans on: Base64 (strict and lenient), UTF-8 and its code-point
// helpers, line splitting, ids and jump-host references.
#include "core/json_io.hpp"
#include "core/pyrules.hpp"
#include "core/random.hpp"
#include "fuzz_common.hpp"
#include "vault/rules.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = qvfuzz::text(data, size);
  std::string out;
  if (qv::base64_decode(in, out)) {
    std::string again;
    qvfuzz::require(qv::base64_decode_lenient(in, again) && again == out, "lenient Base64 disagrees with strict");
  }
  (void)qv::base64_decode_lenient(in, out);
  std::string decoded;
  qvfuzz::require(qv::base64_decode(qv::base64_encode(in), decoded) && decoded == in, "Base64 does not read back");
  if (qv::is_valid_utf8(in))
    qvfuzz::require(qv::from_u32(qv::to_u32(in)) == in, "valid UTF-8 changes through code points");
  qvfuzz::require(qv::is_valid_utf8(qv::decode_utf8_lossy(in)), "lossy decoding left invalid UTF-8");
  (void)qv::splitlines(in);
  (void)qv::strip(in);
  (void)qv::cp_cut(in, size / 2);
  qv::ojson text = qv::decode_utf8_lossy(in);
  (void)qv::coerce_id(text);
  (void)qv::vault_writer::parse_host_ref(text);
  return 0;
}
