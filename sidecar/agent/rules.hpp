// The assistant's safety rules, compiled once from the rules file embedded at build time (the page
// reads the same file): block rules (a clear secret refuses an excerpt), mask rules (lower-confidence
// data replaced by a token) and the destructive-command rules. Patterns run on Unicode text: digit,
// white-space and word-boundary classes follow Unicode.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include <boost/regex/icu.hpp>

namespace qv::agent::rules {

// Rule: a compiled pattern and its label (for mask rules: the token that replaces a match).
struct Rule {
  std::string label;
  std::string pattern;  // the source text, so that one rule read by both tables is recognised
  boost::u32regex re;
};

// rules_json: the embedded rules file.
std::string_view rules_json();

// The tables, in file order: block, mask, the backend's destructive-command rules, and the page's
// (read here so that a proposed command is marked when either side's rules match).
const std::vector<Rule>& block();
const std::vector<Rule>& mask();
const std::vector<Rule>& danger();
const std::vector<Rule>& page_danger();

// found: whether the rule matches anywhere in text (UTF-8).
bool found(const Rule& r, const std::string& text);
// replace_all: every non-overlapping match, left to right, replaced by the rule's label.
std::string replace_all(const Rule& r, const std::string& text);

}  // namespace qv::agent::rules
