// Private-key texts as users paste or import them: the container check and the SSH library's
// reading (without a passphrase, so no key derivation runs) either give a key or refuse it cleanly.
#include "errors.hpp"
#include "fuzz_common.hpp"
#include "term/hostkeys.hpp"
#include "term/openssh_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(qvfuzz::text(data, size));
  (void)qv::term::openssh_key_admissible(in);
  try {
    auto key = qv::term::load_pkey(in);
    if (key) {
      qvfuzz::require(key->is_private(), "a loaded key has no private part");
      (void)qv::term::fingerprint(*key);
    }
  } catch (const qv::RpcError&) {
  }
  return 0;
}
