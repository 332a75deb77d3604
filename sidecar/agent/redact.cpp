/*
 * Decodes the excerpt and tests it against the block rules; only an empty list of labels lets it
 * through to the mask rules.
 */
#include "agent/redact.hpp"

#include "agent/rules.hpp"
#include "core/pyrules.hpp"
#include "agent/agent_error.hpp"

namespace qv::agent {

std::vector<std::string> scan_block(std::string_view text) {
  std::string t = decode_utf8_lossy(text);
  std::vector<std::string> labels;
  for (const auto& r : rules::block())
    if (rules::found(r, t)) labels.push_back(r.label);
  return labels;
}

Masked mask(std::string_view text) {
  Masked m{decode_utf8_lossy(text), {}};
  for (const auto& r : rules::mask()) {
    // Tested on the text as masked so far, so a rule whose matches an earlier rule already
    // replaced adds no token.
    if (!rules::found(r, m.text)) continue;
    m.tokens.push_back(r.label);
    m.text = rules::replace_all(r, m.text);
  }
  return m;
}

Masked redact(std::string_view text) {
  auto labels = scan_block(text);
  if (!labels.empty()) throw AgentError(AgentError::Kind::RedactBlocked, "redact_blocked", std::move(labels));
  return mask(text);
}

}  // namespace qv::agent
