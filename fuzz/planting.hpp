// What the redaction targets share: a value of a chosen form planted between spaces in the text the
// input gives, and the checks that a planted secret or destructive command is always caught.
#pragma once
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/danger.hpp"
#include "agent/redact.hpp"
#include "agent/agent_error.hpp"
#include "fuzz_common.hpp"

namespace qvfuzz {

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
  std::string value(size_t min) { return from(ALNUM, min + next() % 8); }
  std::string octet() { return std::to_string(next()); }
};

struct Planted {
  std::string text;
  const char* label;  // the block rule's label, the mask rule's token, or a danger rule's label
};

// Plot: an input of at least two bytes read as byte 0 the kind of value, byte 1 where it goes, bytes
// 2-25 its shape and the rest the text around it.
struct Plot {
  uint8_t kind;
  Material material;
  std::string before, after;
  static Plot of(std::string_view in) {
    std::string_view body = in.substr(std::min<size_t>(26, in.size()));
    size_t cut = body.size() * uint8_t(in[1]) / 256;
    return {uint8_t(in[0]), Material{in.substr(2, std::min<size_t>(24, in.size() - 2))}, std::string(body.substr(0, cut)),
            std::string(body.substr(cut))};
  }
  std::string around(const std::string& value) const { return before + " " + value + " " + after; }
};

inline bool has(const std::vector<std::string>& labels, const char* label) {
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

// require_refused: the text holding a planted secret is found under the secret's label, refused as a
// whole, and the refusal does not carry the secret.
inline void require_refused(const std::string& text, const Planted& p) {
  require(has(qv::agent::scan_block(text), p.label), "a planted secret is not found");
  try {
    (void)qv::agent::redact(text);
    require(false, "an excerpt with a planted secret passed");
  } catch (const qv::agent::AgentError& e) {
    require(e.kind == qv::agent::AgentError::Kind::RedactBlocked && !e.names.empty(), "the refusal is not redact_blocked");
    for (const auto& label : e.names) require(label.find(p.text) == std::string::npos, "the refusal carries the secret");
  }
}

// require_marked: a text holding a planted destructive command is marked, under the command's rule.
inline void require_marked(const std::string& text, const Planted& p) {
  auto r = qv::agent::inspect(text);
  require(r["danger"].get<bool>(), "a planted destructive command is not marked");
  bool named = false;
  for (const auto& l : r["matched"]) named = named || l.get<std::string>() == p.label;
  require(named, "a planted destructive command is marked by the wrong rule");
}

}  // namespace qvfuzz
