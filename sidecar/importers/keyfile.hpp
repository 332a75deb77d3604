// Private-key files that imported sessions name: recognising one from its first bytes, telling what
// it is, and converting it by format (PPK through importers/ppk, OpenSSH keys through the one
// container reader, other PEM and PKCS#8 keys through OpenSSL) into an unencrypted OpenSSH private
// key and its public line.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "importers/ppk.hpp"

namespace qv::importers::keyfile {

// is_key: whether the bytes, after leading white space, begin with the PPK header name or with a PEM
// begin line whose label is "PRIVATE KEY" preceded only by capital letters, digits and spaces
// (certificates and public keys are not private keys).
bool is_key(std::string_view data);

// inspect: PPK files as ppk::inspect; PEM keys as version none, key_type "openssh", supported, and
// encrypted when the key does not load without a passphrase. Throws PpkError "ppk_unsupported" for
// data that begins like neither format, and the PPK reader's errors.
KeyInspection inspect(std::string_view data);

// convert: PPK files as ppk::convert. OpenSSH keys: read by the container reader, the passphrase used
// only for a protected file ("ppk_encrypted_no_passphrase" without one, "ppk_bad_passphrase" when it
// does not open the key, "ppk_corrupt" for a damaged file, "ppk_unsupported" for a cipher, round
// count or key type it does not read). Other PEM keys: loaded without a passphrase, else with it
// ("ppk_encrypted_no_passphrase" when none was given, "ppk_bad_passphrase" when it does not open
// the key). A key the OpenSSH writer cannot write is "ppk_unsupported", one whose public part does
// not belong to its private part (a damaged file) "ppk_corrupt". The public line has no comment and
// key_type is "openssh".
KeyConversion convert(std::string_view data, const std::optional<std::string>& passphrase = std::nullopt);

}  // namespace qv::importers::keyfile
