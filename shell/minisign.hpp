// Verification of minisign signatures (Ed25519; the prehashed BLAKE2b-512 form and the legacy form).
#pragma once
#include <filesystem>
#include <string>

namespace qvshell {

struct VerifyResult {
  bool ok = false;
  std::string error;  // why the signature was refused
};

// verify_minisign: checks the file against the signature file text and the public-key file text
// (both as minisign writes them), including the key id and the trusted comment.
VerifyResult verify_minisign(const std::filesystem::path& file, const std::string& signature_text,
                             const std::string& pubkey_text);

}  // namespace qvshell
