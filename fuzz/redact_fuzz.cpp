// The assistant's redaction of a terminal excerpt and its inspection of a proposed command, over
// any text with one secret (or one destructive command) of a form the input chooses planted in it
// between spaces: a planted clear secret always refuses the excerpt and the refusal never carries
// it; a planted lower-confidence value never survives the masking; the masked text is valid UTF-8
// and, when nothing was masked, the input itself; a planted destructive command is always marked.
#include <string>

#include "core/pyrules.hpp"
#include "planting.hpp"

namespace {

using qvfuzz::ALNUM;
using qvfuzz::LOWER;
using qvfuzz::Material;
using qvfuzz::Planted;

constexpr std::string_view UPPER_DIGITS = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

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
  } catch (const qv::agent::AgentError& e) {
    qvfuzz::require(!labels.empty() && e.kind == qv::agent::AgentError::Kind::RedactBlocked, "redact refused a clean text");
  }
  auto d = qv::agent::inspect(in);
  qvfuzz::require(d["danger"].get<bool>() == !d["matched"].empty(), "danger flag disagrees with its rules");

  // One value planted: byte 0 picks its kind, byte 1 where it goes, bytes 2-25 shape it.
  if (size < 2) return 0;
  auto plot = qvfuzz::Plot::of(in);
  switch (plot.kind % 3) {
    case 0: {
      Planted p = block_secret(plot.kind / 3, plot.material);
      qvfuzz::require_refused(plot.around(p.text), p);
      break;
    }
    case 1: {
      Planted p = mask_value(plot.kind / 3, plot.material);
      auto masked = qv::agent::mask(plot.around(p.text));
      qvfuzz::require(qv::is_valid_utf8(masked.text), "masked text is not valid UTF-8");
      // A value the surrounding text also holds may stay there; only the planted one must go.
      size_t elsewhere =
          count(qv::decode_utf8_lossy(plot.before), p.text) + count(qv::decode_utf8_lossy(plot.after), p.text);
      qvfuzz::require(count(masked.text, p.text) <= elsewhere, "a planted value survived masking");
      qvfuzz::require(!masked.tokens.empty(), "a planted value left no token");
      break;
    }
    default: {
      Planted p = danger_command(plot.kind / 3, plot.material);
      qvfuzz::require_marked(plot.around(p.text), p);
      break;
    }
  }
  return 0;
}
