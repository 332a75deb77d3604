// The OpenSSH private-key container reader. Byte 0 picks how the rest is used:
//   even: the text itself, parsed and opened without a passphrase (no key derivation runs);
//   odd:  an unencrypted container built around the bytes (a key type from a short list, then
//         length-prefixed fields cut from the input, the comment and padding), so that the private
//         section's checks and the key rebuilding are reached.
// Every call gives a key or a KeyFileError; a key that opens is written again by the OpenSSH writer
// and reads back through the container reader as the same public key.
#include <array>
#include <string>

#include "core/random.hpp"
#include "fuzz_common.hpp"
#include "keys/openssh_container.hpp"
#include "keys/openssh_key.hpp"

namespace {

using qv::term::KeyFault;
using qv::term::KeyFileError;
using qv::term::OpenSshContainer;

using qvfuzz::Bytes;
using qvfuzz::put_string;
using qvfuzz::put_u32;

// built: an unencrypted container whose public section is the type and the public fields taken from
// the input, and whose private section repeats them with the private fields.
std::string built(Bytes in) {
  constexpr std::array<std::string_view, 6> TYPES = {"ssh-ed25519",         "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
                                                     "ecdsa-sha2-nistp521", "ssh-rsa",             "ssh-dss"};
  std::string_view type = TYPES[in.byte() % TYPES.size()];
  std::string pub, priv;
  put_string(pub, type);
  uint32_t check = uint32_t(in.byte()) << 8 | in.byte();
  put_u32(priv, check);
  put_u32(priv, in.byte() & 1 ? check : check ^ 1);
  put_string(priv, type);
  if (type == "ssh-rsa") {
    std::string_view n = in.chunk(), e = in.chunk();
    put_string(pub, e), put_string(pub, n);
    put_string(priv, n), put_string(priv, e);
    for (int i = 0; i < 4; ++i) put_string(priv, in.chunk());
  } else if (type.starts_with("ecdsa")) {
    std::string_view curve = type.substr(11), point = in.chunk();
    put_string(pub, curve), put_string(pub, point);
    put_string(priv, curve), put_string(priv, point), put_string(priv, in.chunk());
  } else {
    std::string_view pk = in.chunk();
    put_string(pub, pk);
    put_string(priv, pk), put_string(priv, std::string(in.chunk()) + std::string(pk));
  }
  put_string(priv, in.chunk());
  for (uint8_t pad = 1; priv.size() % 8 != 0; ++pad) priv.push_back(char(in.byte() & 0x80 ? 0 : pad));
  std::string file;
  file.append("openssh-key-v1", 15);
  put_string(file, "none"), put_string(file, "none"), put_string(file, "");
  put_u32(file, 1);
  put_string(file, pub);
  put_string(file, priv);
  return "-----BEGIN OPENSSH PRIVATE KEY-----\n" + qv::base64_encode(file) + "\n-----END OPENSSH PRIVATE KEY-----\n";
}

// read_back: a key that opened, written again by the OpenSSH writer, opens to the same public key.
void read_back(EVP_PKEY* key) {
  std::string again, blob;
  try {
    again = qv::term::openssh_private_key(key);
    blob = qv::term::openssh_public_blob(key);
  } catch (const qv::term::OpenSshKeyError&) {
    qvfuzz::require(false, "a key that opened cannot be written");
  }
  try {
    auto back = OpenSshContainer::parse(again).open("");
    qvfuzz::require(qv::term::openssh_public_blob(back.get()) == blob, "a key written again reads back as another key");
  } catch (const KeyFileError&) {
    qvfuzz::require(false, "a key written again does not read back");
  }
}

void read(const std::string& text) {
  try {
    OpenSshContainer file = OpenSshContainer::parse(text);
    qv::term::key_build::Pkey key;
    try {
      key = file.open("");
    } catch (const KeyFileError& e) {
      qvfuzz::require(e.fault != KeyFault::NeedsPassphrase || file.encrypted(), "an open file asks for a passphrase");
      qvfuzz::require(e.fault != KeyFault::BadPassphrase, "no passphrase was tried");
      return;
    }
    qvfuzz::require(!file.encrypted(), "an encrypted file opened without a passphrase");
    qvfuzz::require(bool(key), "an opened file gave no key");
    read_back(key.get());
  } catch (const KeyFileError&) {
    return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = qvfuzz::text(data, size);
  if (in.empty()) return 0;
  if (uint8_t(in[0]) % 2 == 0) read(std::string(in.substr(1)));
  else read(built(Bytes{in.substr(1)}));
  return 0;
}
