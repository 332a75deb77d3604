/*
 * Checks a file against a detached minisign signature using OpenSSL's Ed25519 and BLAKE2b-512.
 * verify_minisign takes both texts apart and compares algorithm and key id first, so malformed
 * input or another key's signature is refused before the file is opened. It then forms the signed
 * message and verifies two signatures, one over that message and one that binds the trusted
 * comment to the first. Refusals leave through fail with a reason, and no state outlives a call.
 */
#include "minisign.hpp"

#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <vector>

#include "core/files.hpp"
#include "core/random.hpp"

namespace qvshell {
namespace {

// A line feed ends a line rather than separating two, so "a\r\nb\n" gives "a" and "b" without an
// empty third entry. Empty lines in between are kept, because the caller picks lines by position.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

bool ed25519_verify(const std::string& pk, const std::string& sig, const std::string& msg) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(pk.data()),
                                  pk.size()),
      EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest type stays null because Ed25519 does its own hashing; the message is then passed
  // whole to the one-shot EVP_DigestVerify.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
}

bool blake2b512_file(const std::filesystem::path& file, std::string& out) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1) return false;
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last block is usually short and sets eof and fail together, so gcount, not the stream
    // state, decides what is hashed.
    if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) return false;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return false;
  out.assign(reinterpret_cast<char*>(md), len);
  return true;
}

VerifyResult fail(std::string why) { return VerifyResult{false, std::move(why)}; }

}  // namespace

VerifyResult verify_minisign(const std::filesystem::path& file, const std::string& signature_text,
                             const std::string& pubkey_text) {
  auto pk_lines = lines_of(pubkey_text);
  if (pk_lines.size() < 2) return fail("invalid public key");
  std::string pk_raw;
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of Ed25519 key.
  if (!qv::base64_decode(pk_lines[1], pk_raw) || pk_raw.size() != 42 || pk_raw.compare(0, 2, "Ed") != 0)
    return fail("invalid public key");
  const std::string key_id = pk_raw.substr(2, 8), pk = pk_raw.substr(10);

  auto sig_lines = lines_of(signature_text);
  if (sig_lines.size() < 4) return fail("invalid signature");
  const std::string tc_prefix = "trusted comment: ";
  if (sig_lines[2].rfind(tc_prefix, 0) != 0) return fail("invalid signature");
  std::string sig_raw, global_sig;
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature.
  if (!qv::base64_decode(sig_lines[1], sig_raw) || sig_raw.size() != 74) return fail("invalid signature");
  if (!qv::base64_decode(sig_lines[3], global_sig) || global_sig.size() != 64) return fail("invalid signature");
  const std::string alg = sig_raw.substr(0, 2), sig_key_id = sig_raw.substr(2, 8), sig = sig_raw.substr(10);
  if (alg != "ED" && alg != "Ed") return fail("unsupported signature algorithm");
  if (sig_key_id != key_id) return fail("the signature was made with another key");

  std::string message;
  // "ED" signs the file's 64-byte digest, so the file is read in pieces; "Ed" signs the content
  // itself, which has to be in memory whole.
  if (alg == "ED") {
    if (!blake2b512_file(file, message)) return fail("cannot read the file");
  } else {
    auto content = qv::read_file(file);
    if (!content) return fail("cannot read the file");
    message = std::move(*content);
  }
  if (!ed25519_verify(pk, sig, message)) return fail("signature verification failed");
  const std::string trusted = sig_lines[2].substr(tc_prefix.size());
  // The second signature covers the 64 signature bytes followed by the comment without its prefix,
  // so a comment edited or taken from another signature fails here.
  if (!ed25519_verify(pk, global_sig, sig + trusted)) return fail("trusted comment verification failed");
  return VerifyResult{true, {}};
}

}  // namespace qvshell
