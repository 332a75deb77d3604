// Redaction of a terminal excerpt the user attaches to a chat message: a clear secret of a known form
// refuses the whole excerpt (fail closed); lower-confidence personal or network data is masked with
// fixed tokens. The page runs the same rules first; this is the backstop it cannot get around.
// Nothing here logs the text it looks at.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace qv::agent {

// scan_block: the label of every block rule that matches anywhere in text, in table order, each once.
std::vector<std::string> scan_block(std::string_view text);

// Masked: a text after the mask rules, with the tokens of the rules that found something (rule order).
struct Masked {
  std::string text;
  std::vector<std::string> tokens;
};

// mask: every mask rule in order, each replacing all its matches in the output of the ones before.
Masked mask(std::string_view text);

// redact: mask, after scan_block found nothing; otherwise AgentError RedactBlocked with the labels
// (labels only, never the matched value).
Masked redact(std::string_view text);

}  // namespace qv::agent
