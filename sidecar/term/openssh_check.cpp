#include "term/openssh_check.hpp"

#include <array>
#include <optional>
#include <string>

#include "core/random.hpp"

namespace qv::term {

namespace {

constexpr std::string_view BEGIN = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view END = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view MAGIC{"openssh-key-v1\0", 15};
constexpr std::array<std::string_view, 5> KEY_TYPES = {"ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
                                                       "ecdsa-sha2-nistp521", "ssh-rsa"};

// Reader: SSH wire fields over a byte string; every read fails once the data runs short.
struct Reader {
  std::string_view d;
  std::optional<uint32_t> u32() {
    if (d.size() < 4) return std::nullopt;
    uint32_t v = (uint32_t(uint8_t(d[0])) << 24) | (uint32_t(uint8_t(d[1])) << 16) | (uint32_t(uint8_t(d[2])) << 8) |
                 uint8_t(d[3]);
    d.remove_prefix(4);
    return v;
  }
  std::optional<std::string_view> str() {
    auto n = u32();
    if (!n || *n > d.size()) return std::nullopt;
    std::string_view s = d.substr(0, *n);
    d.remove_prefix(*n);
    return s;
  }
};

}  // namespace

bool openssh_key_admissible(std::string_view text) {
  size_t b = text.find(BEGIN);
  if (b == std::string_view::npos) return true;
  size_t body = b + BEGIN.size();
  size_t e = text.find(END, body);
  if (e == std::string_view::npos) return false;
  std::string blob;
  if (!base64_decode_lenient(text.substr(body, e - body), blob)) return false;
  if (std::string_view(blob).substr(0, MAGIC.size()) != MAGIC) return false;
  Reader r{std::string_view(blob).substr(MAGIC.size())};
  auto cipher = r.str(), kdf = r.str(), kdf_options = r.str();
  auto nkeys = r.u32();
  if (!cipher || !kdf || !kdf_options || !nkeys || *nkeys != 1) return false;
  if (*kdf == "bcrypt") {
    Reader o{*kdf_options};
    auto salt = o.str();
    auto rounds = o.u32();
    return salt && rounds && *rounds <= MAX_BCRYPT_ROUNDS;
  }
  if (*kdf != "none") return false;
  if (*cipher != "none") return true;  // encrypted without a derivation: the library refuses it
  auto pub = r.str(), priv = r.str();
  if (!pub || !priv) return false;
  Reader p{*priv};
  auto check1 = p.u32(), check2 = p.u32();
  auto type = p.str();
  if (!check1 || !check2 || !type) return false;
  for (auto t : KEY_TYPES)
    if (*type == t) return true;
  return false;
}

}  // namespace qv::term
