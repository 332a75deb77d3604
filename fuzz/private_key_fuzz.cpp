// Private-key texts as users paste or import them: the key loader (the OpenSSH container reader in
// front of the SSH library, without a passphrase, so no key derivation runs) either gives a key or
// refuses it cleanly.
#include "app/errors.hpp"
#include "fuzz_common.hpp"
#include "term/ssh/hostkeys.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(qvfuzz::text(data, size));
  try {
    auto key = qv::term::load_pkey(in);
    if (key) {
      qvfuzz::require(key->is_private(), "a loaded key has no private part");
      (void)qv::term::fingerprint(*key);
    }
  } catch (const qv::KeyError&) {
  }
  return 0;
}
