/*
 * Reads .ppk private key files of versions 2 and 3 and converts them to an OpenSSH private key and
 * public line. Both entry points begin with parse, which turns the text into a Parsed record;
 * inspect stops there and reports on the key without a passphrase. convert continues in a fixed
 * order: derive the keys, decrypt the private block, check the MAC over the plaintext, and only
 * then read key numbers from it. Failures found here are thrown as a PpkError carrying one of the
 * PPK codes.
 */
#include "importers/ppk.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <map>
#include <memory>
#include <vector>

#include "core/pyrules.hpp"
#include "core/random.hpp"
#include "keys/keygen.hpp"
#include "keys/key_build.hpp"
#include "keys/openssh_key.hpp"

namespace qv::importers {

namespace key_build = term::key_build;

// The switch has no default, so a compiler can point out a fault added later without a case; the
// last return covers values outside the enumeration.
const char* ppk_code(term::KeyFault fault) {
  switch (fault) {
    case term::KeyFault::NeedsPassphrase: return PPK_NO_PASSPHRASE;
    case term::KeyFault::BadPassphrase: return PPK_BAD_PASSPHRASE;
    case term::KeyFault::Corrupt: return PPK_CORRUPT;
    case term::KeyFault::Unsupported: return PPK_UNSUPPORTED;
  }
  return PPK_CORRUPT;
}

// An absent version or reason is written as null, so the same five keys are present in each
// result.
ojson KeyInspection::to_dict() const {
  ojson d = ojson::object();
  d["version"] = version ? ojson(*version) : ojson(nullptr);
  d["key_type"] = key_type;
  d["encrypted"] = encrypted;
  d["supported"] = supported;
  d["reason"] = reason ? ojson(*reason) : ojson(nullptr);
  return d;
}

namespace ppk {

namespace {

// MAC_KEY_LABEL: the text that version 2's MAC key derivation puts before the passphrase.
constexpr std::string_view MAC_KEY_LABEL = "putty-private-key-file-mac-key";

// Being noreturn, it can end a function that returns a value, as in build_private_key.
[[noreturn]] void fail(const char* code) { throw PpkError(code); }

// What parse found in the file. pub and priv hold decoded bytes, and priv is still ciphertext when
// the file is encrypted. fields keeps the other "name: value" lines, where a repeated name takes
// its last value.
struct Parsed {
  int version = 0;
  std::string algorithm;
  std::string encryption = "none";  // as written in the file
  std::string comment;      // trimmed, for the public line
  std::string mac_comment;  // as PuTTY wrote it, for the MAC
  std::optional<std::string> pub, priv;
  std::string mac;
  std::map<std::string, std::string> fields;

  // For comparisons only; the MAC covers the name in the case the file uses.
  std::string encryption_lower() const { return lower(encryption); }
  bool encrypted() const { return encryption_lower() != "none"; }
  std::optional<std::string> field(const std::string& name) const {
    auto it = fields.find(name);
    if (it == fields.end()) return std::nullopt;
    return it->second;
  }
};

// split_lines: at CR LF, CR or LF.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      out.push_back(std::move(cur));
      // A moved-from string has no specified content, so it is emptied before the next line is
      // collected.
      cur.clear();
      // Skips the LF of a CR LF pair. Otherwise each such line end would add an empty line, and
      // those would use up the line counts of the key blocks.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      cur += c;
    }
  }
  // Keeps a last line that has no line end; a text that does end with one gets no empty line
  // added.
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::optional<int64_t> int_of(const std::string& text) { return to_int(ojson(text)); }

Parsed parse(std::string_view data) {
  if (!is_valid_utf8(data)) fail(PPK_CORRUPT);
  auto lines = split_lines(data);
  Parsed p;
  bool header = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    auto colon = line.find(':');
    if (line.empty() || colon == std::string::npos) continue;
    std::string name = strip(std::string_view(line).substr(0, colon));
    std::string value = strip(std::string_view(line).substr(colon + 1));
    if (name.starts_with(PPK_MAGIC)) {
      // The version is what follows the last '-' of the header's name, so a name ending in "-3"
      // gives 3.
      auto v = int_of(name.substr(name.rfind('-') + 1));
      if (!v) fail(PPK_CORRUPT);
      // Clamped before it is narrowed, so a huge number cannot wrap into a valid version:
      // 4294967298 would become 2 as a 32-bit int, but here becomes 1000 and is refused below.
      p.version = int(std::clamp<int64_t>(*v, -1, 1000));
      p.algorithm = value;
      header = true;
    } else if (name == "Public-Lines" || name == "Private-Lines") {
      // The range is tested before the count is cast to size_t, where a negative number would turn
      // into a huge one.
      auto n = int_of(value);
      if (!n || *n < 0 || *n > PPK_MAX_BLOCK_LINES) fail(PPK_CORRUPT);
      std::string joined;
      size_t end = std::min(lines.size(), i + 1 + size_t(*n));
      for (size_t j = i + 1; j < end; ++j) joined += strip(lines[j]);
      i = end - 1;
      std::string bytes;
      if (!base64_decode(joined, bytes)) fail(PPK_CORRUPT);
      (name == "Public-Lines" ? p.pub : p.priv) = std::move(bytes);
    } else {
      p.fields[name] = value;
      // PuTTY writes "Comment: " and the comment unchanged, and its MAC covers it so: spaces around
      // a comment belong to it.
      if (name == "Comment") {
        std::string_view raw = std::string_view(line).substr(colon + 1);
        // Just one space is dropped: "Comment:  a " gives " a " here but "a" in fields.
        p.mac_comment = raw.starts_with(' ') ? raw.substr(1) : raw;
      }
    }
  }
  if (auto e = p.field("Encryption")) p.encryption = *e;
  if (auto c = p.field("Comment")) p.comment = *c;
  if (auto m = p.field("Private-MAC")) p.mac = *m;
  if (!header || (p.version != 2 && p.version != 3) || p.algorithm.empty()) fail(PPK_UNSUPPORTED);
  if (!p.pub || !p.priv) fail(PPK_CORRUPT);
  return p;
}

bool algorithm_supported(const std::string& a) {
  return a == "ssh-rsa" || a == "ssh-ed25519" || a == "ecdsa-sha2-nistp256" || a == "ecdsa-sha2-nistp384" ||
         a == "ecdsa-sha2-nistp521";
}

std::string sha1(std::string_view a, std::string_view b) {
  std::string in = std::string(a) + std::string(b);
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), md);
  // The joined copy can hold the passphrase, so it is wiped before it is freed.
  OPENSSL_cleanse(in.data(), in.size());
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

// Keys: the cipher key and IV (empty for unencrypted files), the MAC key and the MAC's digest.
struct Keys {
  std::string cipher_key, iv, mac_key;
  const EVP_MD* md = nullptr;
  // Runs on exceptions too, so the cipher and MAC keys are wiped however convert ends.
  ~Keys() {
    OPENSSL_cleanse(cipher_key.data(), cipher_key.size());
    OPENSSL_cleanse(mac_key.data(), mac_key.size());
  }
};

void derive_v2(const std::string& pass, bool encrypted, Keys& k) {
  if (encrypted) {
    // The passphrase is hashed twice, behind a four-byte counter of 0 and then 1. That gives 40
    // bytes, of which the first 32 are the AES-256 key. The explicit length 4 is needed because a
    // C string would end at the first zero byte.
    k.cipher_key = (sha1(std::string("\0\0\0\0", 4), pass) + sha1(std::string("\0\0\0\1", 4), pass)).substr(0, 32);
    k.iv.assign(16, '\0');
  }
  // Needed for unencrypted files as well; their passphrase is empty, so the key is then the hash
  // of the label alone.
  k.mac_key = sha1(MAC_KEY_LABEL, pass);
  k.md = EVP_sha1();
}

// Takes digits of either case, so "0aFF" gives the bytes 0x0a and 0xff. Empty text, an odd length
// or another character gives false, and out may then hold a partial result.
bool hex_decode(const std::string& hex, std::string& out) {
  if (hex.empty() || hex.size() % 2) return false;
  out.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int a = nib(hex[i]), b = nib(hex[i + 1]);
    if (a < 0 || b < 0) return false;
    out += char(a << 4 | b);
  }
  return true;
}

void derive_v3(const Parsed& p, const std::string& pass, bool encrypted, Keys& k) {
  k.md = EVP_sha256();
  // An unencrypted version 3 file keeps an empty MAC key, which mac_hex accepts.
  if (!encrypted) return;
  if (p.field("Key-Derivation").value_or("") != "Argon2id") fail(PPK_UNSUPPORTED);
  // A parameter that is missing or not a number means a corrupt file; one that is a number but out
  // of bounds is reported below as unsupported.
  auto num = [&](const char* name) {
    auto v = p.field(name);
    auto n = v ? int_of(*v) : std::nullopt;
    if (!n) fail(PPK_CORRUPT);
    return *n;
  };
  int64_t memory = num("Argon2-Memory"), passes = num("Argon2-Passes"), lanes = num("Argon2-Parallelism");
  std::string salt;
  if (!hex_decode(p.field("Argon2-Salt").value_or(""), salt)) fail(PPK_CORRUPT);
  // The file chooses these numbers, so they are bounded before the casts to 32 bits and before the
  // hash spends memory and time on them. Argon2 needs at least 8 KiB per lane, so 2 lanes need 16.
  // The lane count is checked ahead of the product that uses it.
  if (passes < 1 || passes > PPK_MAX_ARGON2_PASSES || lanes < 1 || lanes > PPK_MAX_ARGON2_LANES ||
      memory < 8 * lanes || memory > PPK_MAX_ARGON2_MEMORY_KIB || salt.size() < PPK_MIN_ARGON2_SALT)
    fail(PPK_UNSUPPORTED);
  // One output supplies all three values: 32 bytes of cipher key, 16 of IV and 32 of MAC key make
  // 80.
  std::string out(80, '\0');
  int rc = argon2id_hash_raw(uint32_t(passes), uint32_t(memory), uint32_t(lanes), pass.data(), pass.size(),
                             salt.data(), salt.size(), out.data(), out.size());
  if (rc != ARGON2_OK) fail(PPK_CORRUPT);
  k.cipher_key = out.substr(0, 32);
  k.iv = out.substr(32, 16);
  k.mac_key = out.substr(48, 32);
  OPENSSL_cleanse(out.data(), out.size());
}

// Padding is turned off, so the data must be a multiple of 16 bytes, which convert checks first.
// Filler after the key fields stays in the result, and the MAC is computed over it too.
std::string aes256_cbc_decrypt(const std::string& data, const Keys& k) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string out(data.size() + 16, '\0');
  int n1 = 0, n2 = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (!ctx ||
      !EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr,
                          reinterpret_cast<const unsigned char*>(k.cipher_key.data()),
                          reinterpret_cast<const unsigned char*>(k.iv.data())) ||
      !EVP_CIPHER_CTX_set_padding(ctx.get(), 0) ||
      !EVP_DecryptUpdate(ctx.get(), o, &n1, reinterpret_cast<const unsigned char*>(data.data()), int(data.size())) ||
      !EVP_DecryptFinal_ex(ctx.get(), o + n1, &n2))
    fail(PPK_CORRUPT);
  out.resize(size_t(n1 + n2));
  return out;
}

// Writes a four-byte length, high byte first, and then the bytes: "abc" becomes 0 0 0 3 a b c.
// With the lengths included, moving a byte from one field to its neighbour changes the MAC.
void put_string(std::string& out, std::string_view s) {
  uint32_t n = uint32_t(s.size());
  out += char(n >> 24), out += char(n >> 16), out += char(n >> 8), out += char(n);
  out += s;
}

// The MAC covers these five fields in this order, and priv must already be decrypted. Another
// order, or a trimmed comment, would make a good file fail the comparison in convert.
std::string mac_hex(const Parsed& p, const std::string& priv, const Keys& k) {
  std::string in;
  put_string(in, p.algorithm);
  put_string(in, p.encryption.empty() ? "none" : p.encryption);
  put_string(in, p.mac_comment);
  put_string(in, *p.pub);
  put_string(in, priv);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  static const unsigned char empty_key = 0;
  // An empty MAC key is passed as a valid pointer with length 0.
  const unsigned char* key = k.mac_key.empty() ? &empty_key : reinterpret_cast<const unsigned char*>(k.mac_key.data());
  if (!HMAC(k.md, key, int(k.mac_key.size()), reinterpret_cast<const unsigned char*>(in.data()), in.size(), md, &len))
    fail(PPK_CORRUPT);
  OPENSSL_cleanse(in.data(), in.size());
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += digits[md[i] >> 4], hex += digits[md[i] & 15];
  return hex;
}

using Pkey = key_build::Pkey;

// Wire: a reader of the SSH wire encoding over one block; reading past its end is a corrupt file.
struct Wire {
  std::string_view b;
  size_t pos = 0;
  // The result is a view into the block, so the block must outlive it. Both checks subtract from
  // the size, which cannot wrap because pos does not pass the end.
  std::string_view str() {
    if (b.size() - pos < 4) fail(PPK_CORRUPT);
    // The cast to uint8_t stops bytes from 0x80 up from being sign-extended into the length.
    auto u = [&](size_t i) { return uint32_t(uint8_t(b[pos + i])); };
    uint32_t n = u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
    pos += 4;
    if (b.size() - pos < n) fail(PPK_CORRUPT);
    auto s = b.substr(pos, n);
    pos += n;
    return s;
  }
};

Pkey build_rsa(Wire& pub, Wire& priv) {
  // The strings are read into variables because declarators run from left to right, while the
  // order of function arguments is unspecified and could swap the numbers. The public block has e
  // before n.
  auto e = pub.str(), n = pub.str();
  auto d = priv.str(), p = priv.str(), q = priv.str();
  return key_build::rsa(n, e, d, p, q);
}

// The private string is enough here; the public block is not read.
Pkey build_ed25519(Wire& priv) { return key_build::ed25519(priv.str()); }

Pkey build_ecdsa(Wire& pub, Wire& priv) {
  // Skips the algorithm name that stands before the curve name.
  pub.str();
  std::string curve(pub.str());
  return key_build::ecdsa(curve, priv.str());
}

// The two readers only view the blocks, so priv_block must stay unchanged until the key is built;
// convert wipes it afterwards.
Pkey build_private_key(const Parsed& p, const std::string& priv_block) {
  Wire pub{*p.pub}, priv{priv_block};
  if (p.algorithm == "ssh-rsa") {
    // Skips the algorithm name, leaving the reader at e.
    pub.str();
    return build_rsa(pub, priv);
  }
  if (p.algorithm == "ssh-ed25519") return build_ed25519(priv);
  if (p.algorithm.starts_with("ecdsa-sha2-")) return build_ecdsa(pub, priv);
  fail(PPK_UNSUPPORTED);
}

}  // namespace

// A file that parse refuses throws, while a key type, cipher or derivation that cannot be
// converted is reported in the result with the first reason that applies. The MAC is not checked,
// so a good report does not prove the file intact.
KeyInspection inspect(std::string_view data) {
  Parsed p = parse(data);
  KeyInspection r;
  r.version = p.version;
  r.key_type = p.algorithm;
  r.encrypted = p.encrypted();
  std::string enc = p.encryption_lower();
  if (!algorithm_supported(p.algorithm)) {
    r.supported = false, r.reason = "tipo de chave não suportado";
  } else if (enc != "none" && enc != "aes256-cbc") {
    r.supported = false, r.reason = "cifra não suportada";
  } else if (p.version == 3 && r.encrypted && p.field("Key-Derivation").value_or("Argon2id") != "Argon2id") {
    r.supported = false, r.reason = "KDF do .ppk v3 não suportado";
  }
  return r;
}

KeyConversion convert(std::string_view data, const std::optional<std::string>& passphrase) {
  Parsed p = parse(data);
  std::string enc = p.encryption_lower();
  bool encrypted = enc != "none";
  if (encrypted && enc != "aes256-cbc") fail(PPK_UNSUPPORTED);
  // An empty passphrase counts as a missing one, and the caller learns this before any costly
  // derivation.
  if (encrypted && (!passphrase || passphrase->empty())) fail(PPK_NO_PASSPHRASE);
  // A passphrase given for an unencrypted file is ignored; using it would change the version 2 MAC
  // key and make the check fail.
  std::string pass = encrypted ? *passphrase : std::string();
  Keys keys;
  if (p.version == 2) derive_v2(pass, encrypted, keys);
  else derive_v3(p, pass, encrypted, keys);
  OPENSSL_cleanse(pass.data(), pass.size());

  std::string priv = *p.priv;
  if (encrypted) {
    // CBC works on whole blocks of 16 bytes, so 40 bytes, for example, cannot be a valid private
    // block.
    if (priv.size() % 16) fail(PPK_CORRUPT);
    priv = aes256_cbc_decrypt(priv, keys);
  }
  std::string want = lower(p.mac), got = mac_hex(p, priv, keys);
  // The lengths are compared first because the comparison reads got.size() bytes from both; it
  // takes the same time wherever they differ. A wrong passphrase decrypts to noise and shows up
  // only here, so a mismatch is reported as a bad passphrase for encrypted files and as corruption
  // for the others.
  if (want.size() != got.size() || CRYPTO_memcmp(want.data(), got.data(), got.size()) != 0) {
    OPENSSL_cleanse(priv.data(), priv.size());
    fail(encrypted ? PPK_BAD_PASSPHRASE : PPK_CORRUPT);
  }

  Pkey key;
  // Whichever way the build ends, the decrypted block is wiped. Faults of the key builder are
  // translated to this module's codes, and other exceptions, including the PpkError thrown by
  // Wire, pass through unchanged.
  try {
    key = build_private_key(p, priv);
  } catch (const term::KeyFileError& e) {
    OPENSSL_cleanse(priv.data(), priv.size());
    fail(ppk_code(e.fault));
  } catch (...) {
    OPENSSL_cleanse(priv.data(), priv.size());
    throw;
  }
  OPENSSL_cleanse(priv.data(), priv.size());
  std::string comment = strip(p.comment);
  KeyConversion c;
  try {
    c.private_pem = term::openssh_private_key(key.get(), comment);
    c.public_openssh = keygen::pub_line(term::openssh_type_name(key.get()), term::openssh_public_blob(key.get()), comment);
  } catch (const term::OpenSshKeyError&) {
    // The key itself was read, but the OpenSSH writer refused it, so it is reported as unsupported
    // rather than corrupt.
    fail(PPK_UNSUPPORTED);
  }
  c.key_type = p.algorithm;
  return c;
}

}  // namespace ppk
}  // namespace qv::importers
