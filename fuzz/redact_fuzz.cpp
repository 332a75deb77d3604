// The assistant's redaction of a terminal excerpt and its inspection of a proposed command, over
// any text with one secret (or one destructive command) of a form the input chooses planted in it
// between spaces: a planted clear secret always refuses the excerpt and the refusal never carries
// it; a planted lower-confidence value never survives the masking; the masked text is valid UTF-8
// and, when nothing was masked, the input itself; a planted destructive command is always marked.
#include <algorithm>
#include <array>
#include <string>

#include "agent/danger.hpp"
#include "agent/redact.hpp"
#include "core/pyrules.hpp"
#include "errors.hpp"
#include "fuzz_common.hpp"

namespace {

constexpr std::string_view UPPER_DIGITS = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::string_view ALNUM = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view LOWER = "abcdefghijklmnopqrstuvwxyz";

// Material: the input bytes that shape a planted value, cycled.
struct Material {
  std::string_view bytes;
  size_t at = 0;
  uint8_t next() { return bytes.empty() ? uint8_t(at++) : uint8_t(bytes[at++ % bytes.size()]); }
  std::string from(std::string_view alphabet, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += alphabet[next() % alphabet.size()];
    return s;
  }
  std::string octet() { return std::to_string(next()); }
};

struct Planted {
  std::string text;
  const char* label;  // the block rule's label, the mask rule's token, or a danger rule's label
};

Planted block_secret(uint8_t which, Material& m) {
  switch (which % 8) {
    case 0: return {"-----BEGIN " + m.from("ABCDEFGHIJKLMNOPQRSTUVWXYZ", 3) + " PRIVATE KEY-----", "chave privada"};
    case 1: return {"AKIA" + m.from(UPPER_DIGITS, 16), "AWS access key"};
    case 2: return {"ghp_" + m.from(ALNUM, 20 + m.next() % 8), "GitHub token"};
    case 3: return {"AIza" + m.from(ALNUM, 35), "Google API key"};
    case 4: return {"xoxb-" + m.from(ALNUM, 10 + m.next() % 8), "Slack token"};
    case 5: return {"sk-" + m.from(ALNUM, 20 + m.next() % 8), "API secret (sk-)"};
    case 6: return {"password=" + m.from(ALNUM, 4 + m.next() % 8), "credencial em texto"};
    default: return {"Bearer " + m.from(ALNUM, 8 + m.next() % 8), "Bearer token"};
  }
}

Planted mask_value(uint8_t which, Material& m) {
  switch (which % 4) {
    case 0:
      return {"eyJ" + m.from(ALNUM, 6) + "." + m.from(ALNUM, 6 + m.next() % 4) + "." + m.from(ALNUM, 6), "‹jwt›"};
    case 1: return {"u" + m.from(LOWER, 4) + "@" + m.from(LOWER, 5) + "." + m.from(LOWER, 2 + m.next() % 3), "‹email›"};
    case 2: return {m.octet() + "." + m.octet() + "." + m.octet() + "." + m.octet(), "‹ip›"};
    default: return {"https://" + m.from(LOWER, 4) + ":" + m.from(LOWER, 6) + "@", "‹url-creds›"};
  }
}

Planted danger_command(uint8_t which, Material& m) {
  switch (which % 4) {
    case 0: return {"rm -rf /" + m.from(LOWER, 3), "rm recursivo/forçado"};
    case 1: return {"mkfs.ext4 /dev/sd" + m.from(LOWER, 1), "mkfs"};
    case 2: return {"dd if=/dev/zero of=/dev/sd" + m.from(LOWER, 1), "dd of="};
    default: return {"shutdown -h now", "reboot/shutdown"};
  }
}

size_t count(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

bool has(const std::vector<std::string>& labels, const char* label) {
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = qvfuzz::text(data, size);

  // The input as it is.
  auto labels = qv::agent::scan_block(in);
  auto m = qv::agent::mask(in);
  qvfuzz::require(qv::is_valid_utf8(m.text), "masked text is not valid UTF-8");
  if (m.tokens.empty() && qv::is_valid_utf8(in)) qvfuzz::require(m.text == in, "text changed with nothing masked");
  try {
    auto r = qv::agent::redact(in);
    qvfuzz::require(labels.empty() && r.text == m.text, "redact passed a text scan_block refuses");
  } catch (const qv::RpcError& e) {
    qvfuzz::require(!labels.empty() && e.code == qv::agent::ERR_REDACT_BLOCKED, "redact refused a clean text");
  }
  auto d = qv::agent::inspect(in);
  qvfuzz::require(d["danger"].get<bool>() == !d["matched"].empty(), "danger flag disagrees with its rules");

  // One value planted: byte 0 picks its kind, byte 1 where it goes, bytes 2-25 shape it.
  if (size < 2) return 0;
  Material mat{in.substr(2, std::min<size_t>(24, size - 2))};
  std::string_view body = in.substr(std::min<size_t>(26, size));
  size_t cut = body.size() * uint8_t(in[1]) / 256;
  std::string before(body.substr(0, cut)), after(body.substr(cut));
  uint8_t kind = uint8_t(in[0]);
  auto planted_in = [&](const std::string& value) { return before + " " + value + " " + after; };

  switch (kind % 3) {
    case 0: {
      Planted p = block_secret(kind / 3, mat);
      std::string text = planted_in(p.text);
      qvfuzz::require(has(qv::agent::scan_block(text), p.label), "a planted secret is not found");
      try {
        (void)qv::agent::redact(text);
        qvfuzz::require(false, "an excerpt with a planted secret passed");
      } catch (const qv::RpcError& e) {
        qvfuzz::require(e.code == qv::agent::ERR_REDACT_BLOCKED && e.data, "the refusal is not redact_blocked");
        qvfuzz::require(e.data->dump().find(p.text) == std::string::npos, "the refusal carries the secret");
      }
      break;
    }
    case 1: {
      Planted p = mask_value(kind / 3, mat);
      std::string text = planted_in(p.text);
      auto masked = qv::agent::mask(text);
      qvfuzz::require(qv::is_valid_utf8(masked.text), "masked text is not valid UTF-8");
      // A value the surrounding text also holds may stay there; only the planted one must go.
      size_t elsewhere = count(qv::decode_utf8_lossy(before), p.text) + count(qv::decode_utf8_lossy(after), p.text);
      qvfuzz::require(count(masked.text, p.text) <= elsewhere, "a planted value survived masking");
      qvfuzz::require(!masked.tokens.empty(), "a planted value left no token");
      break;
    }
    default: {
      Planted p = danger_command(kind / 3, mat);
      auto r = qv::agent::inspect(planted_in(p.text));
      qvfuzz::require(r["danger"].get<bool>(), "a planted destructive command is not marked");
      bool named = false;
      for (const auto& l : r["matched"]) named = named || l.get<std::string>() == p.label;
      qvfuzz::require(named, "a planted destructive command is marked by the wrong rule");
      break;
    }
  }
  return 0;
}
