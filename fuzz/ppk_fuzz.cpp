// Private-key files of imported sessions (PPK versions 2 and 3, PEM and OpenSSH keys): any bytes are
// inspected and converted, with and without a passphrase, or refused with one of the fixed codes;
// and a converted key, written as an OpenSSH private key, reads back as the same key.
#include <charconv>

#include "importers/keyfile.hpp"
#include "importers/ppk.hpp"
#include "fuzz_common.hpp"

namespace {

const char* const CODES[] = {qv::importers::PPK_CORRUPT, qv::importers::PPK_UNSUPPORTED,
                             qv::importers::PPK_NO_PASSPHRASE, qv::importers::PPK_BAD_PASSPHRASE};

void known_code(const qv::importers::PpkError& e) {
  bool known = false;
  for (const char* c : CODES) known = known || e.code == c;
  qvfuzz::require(known, "a key error outside the fixed codes");
}

// header_number: the value of a PPK header line "NAME: N", or 0.
long header_number(std::string_view in, std::string_view name) {
  size_t p = in.find(name);
  if (p == std::string_view::npos) return 0;
  p += name.size();
  while (p < in.size() && in[p] == ' ') ++p;
  long n = 0;
  std::from_chars(in.data() + p, in.data() + in.size(), n);
  return n;
}

// key_of: a public line's type and key, without its comment.
std::string key_of(const std::string& public_line) {
  size_t sp = public_line.find(' ');
  return public_line.substr(0, sp == std::string::npos ? sp : public_line.find(' ', sp + 1));
}

void convert_and_reread(std::string_view in, const std::optional<std::string>& passphrase) {
  qv::importers::KeyConversion k;
  try {
    k = qv::importers::keyfile::convert(in, passphrase);
  } catch (const qv::importers::PpkError& e) {
    known_code(e);
    return;
  }
  qv::importers::KeyConversion again = qv::importers::keyfile::convert(k.private_pem);
  qvfuzz::require(key_of(again.public_openssh) == key_of(k.public_openssh), "a converted key reads back as another key");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = qvfuzz::text(data, size);
  (void)qv::importers::keyfile::is_key(in);
  try {
    (void)qv::importers::keyfile::inspect(in).to_dict();
  } catch (const qv::importers::PpkError& e) {
    known_code(e);
  }
  convert_and_reread(in, std::nullopt);
  // Key derivation as costly as a file may ask for takes minutes by design: only cheap ones here.
  if (header_number(in, "Argon2-Memory:") <= 8192 && header_number(in, "Argon2-Passes:") <= 4)
    convert_and_reread(in, std::string("fuzz-passphrase"));
  return 0;
}
