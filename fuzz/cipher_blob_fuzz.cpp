// Sealed blobs as they come from the store file and the cloud: opening any byte string either gives
// text or fails cleanly, and whatever is sealed opens to the same bytes.
#include "core/crypto/rncryptor.hpp"
#include "fuzz_common.hpp"

namespace {

const qv::RNCryptor& cipher() {
  static const qv::RNCryptor c("store-fixture-pw", "\x01\x02\x03\x04\x05\x06\x07\x08", "\x0b\x0c\x0d\x0e\x0f\x10\x11\x12");
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = qvfuzz::text(data, size);
  try {
    (void)cipher().decrypt(in);
  } catch (const std::exception&) {
  }
  try {
    (void)cipher().decrypt_bytes(in);
  } catch (const std::exception&) {
  }
  std::string iv = size >= 16 ? std::string(in.substr(0, 16)) : std::string(16, '\x07');
  qvfuzz::require(cipher().decrypt_bytes(cipher().encrypt_with_iv(in, iv)) == in, "sealed bytes do not open the same");
  return 0;
}
