/*
 * Reads a client configuration in two passes. The first walks the lines and collects one block per
 * Host line, with its patterns and the first value of each keyword below it; the second makes a
 * draft from each concrete pattern, using its own block alone. Options of a wildcard block are
 * therefore not merged into named hosts. Flags raised in both passes decide which warnings are
 * added at the end, in a fixed order.
 */
#include "importers/openssh.hpp"

#include <map>

#include "core/pyrules.hpp"

namespace qv::importers::openssh {

namespace {

constexpr const char* WARN_WILDCARD = "Padrões coringa (Host *, ?) ignorados — são defaults, não hosts.";
constexpr const char* WARN_MATCH = "Blocos Match ignorados — não mapeiam para um host único.";
constexpr const char* WARN_GLOBAL = "Opções antes do primeiro Host (defaults globais) ignoradas.";
constexpr const char* WARN_JUMP = "ProxyJump detectado — o salto não é importado no MVP; configure-o depois.";

// One Host line with the options that follow it, up to the next Host or Match line.
struct Block {
  std::vector<std::string> patterns;
  std::map<std::string, std::string> options;  // lower-cased keyword → first token of its first value
};

bool ascii_letter(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool keyword_char(char32_t c) { return ascii_letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-'; }

// split_line: keyword and value of a trimmed line, or false when the line does not begin with a
// keyword. The keyword may be followed by white space and/or one "=".
bool split_line(const std::u32string& line, std::string& keyword, std::string& value) {
  if (line.empty() || !ascii_letter(line[0])) return false;
  size_t i = 1;
  while (i < line.size() && keyword_char(line[i])) ++i;
  keyword = from_u32(line.substr(0, i));
  while (i < line.size() && is_unicode_space(line[i])) ++i;
  if (i < line.size() && line[i] == '=') ++i;
  value = strip(from_u32(line.substr(i)));
  return true;
}

// tokens: the value's words; a word beginning with a quote runs to the next quote of that kind
// (both dropped; an unclosed quote runs to the end).
std::vector<std::string> tokens(const std::string& value) {
  std::u32string v = to_u32(value);
  std::vector<std::string> out;
  size_t i = 0;
  while (i < v.size()) {
    if (is_unicode_space(v[i])) {
      ++i;
      continue;
    }
    if (v[i] == '"' || v[i] == '\'') {
      char32_t q = v[i];
      size_t end = v.find(q, i + 1);
      if (end == std::u32string::npos) end = v.size();
      out.push_back(from_u32(v.substr(i + 1, end - i - 1)));
      // After an unclosed quote this is one past the end, which the loop's test still catches.
      i = end + 1;
    } else {
      // A quote inside a word has no special meaning here and stays part of the word.
      size_t start = i;
      while (i < v.size() && !is_unicode_space(v[i])) ++i;
      out.push_back(from_u32(v.substr(start, i - start)));
    }
  }
  return out;
}

std::string first(const std::string& value) {
  auto t = tokens(value);
  return t.empty() ? "" : t[0];
}

// An option that is absent and one that is present but empty both read as none.
std::optional<std::string> option(const Block& b, const char* name) {
  auto it = b.options.find(name);
  if (it == b.options.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

}  // namespace

ImportResult parse(std::string_view text) {
  std::vector<Block> blocks;
  bool open = false, seen_host_or_match = false;
  bool wildcard = false, match = false, global = false, jump = false, limit = false;
  for (const std::string& raw : splitlines(text)) {
    std::string line = strip(raw);
    if (line.empty() || line[0] == '#') continue;
    std::string keyword, value;
    if (!split_line(to_u32(line), keyword, value)) continue;
    keyword = lower(keyword);
    if (keyword == "host") {
      // A Host line without names still opens a block, so its options cannot slip into the block
      // before it.
      blocks.push_back(Block{tokens(value), {}});
      open = seen_host_or_match = true;
    } else if (keyword == "match") {
      open = false;
      seen_host_or_match = match = true;
    } else if (!open) {
      // Options under a Match line are dropped as well, but Match has its own warning, so they do
      // not raise this one.
      if (!seen_host_or_match) global = true;
    } else {
      // emplace leaves an existing entry alone, so the first value wins even when it is empty:
      // "User" followed by "User b" leaves the user empty. An open block means that the list is
      // not empty.
      blocks.back().options.emplace(keyword, first(value));
    }
  }

  ImportResult r;
  for (const Block& b : blocks) {
    // The break below leaves just the loop over patterns; this one ends the loop over blocks.
    if (limit) break;
    for (const std::string& pattern : b.patterns) {
      if (pattern.find_first_of("*?!") != std::string::npos) {
        wildcard = true;
        continue;
      }
      // Tested after wildcards are skipped, so the flag needs a concrete name beyond the limit;
      // exactly as many names as the limit raise nothing.
      if (r.hosts.size() >= MAX_DRAFTS) {
        limit = true;
        break;
      }
      HostDraft d;
      d.alias = pattern;
      d.address = option(b, "hostname").value_or(pattern);
      // An absent port, letters, 0 and 70000 all end up as 22.
      auto port = to_int(ojson(strip(option(b, "port").value_or(""))));
      d.port = port ? port_in_range(*port) : 22;
      d.username = option(b, "user");
      d.identity_file = option(b, "identityfile");
      d.proxy_jump = option(b, "proxyjump");
      // Raised for drafted hosts alone: a jump host in a block of wildcards gives no warning.
      if (d.proxy_jump) jump = true;
      r.hosts.push_back(std::move(d));
    }
  }
  if (wildcard) r.warnings.push_back(WARN_WILDCARD);
  if (match) r.warnings.push_back(WARN_MATCH);
  if (global) r.warnings.push_back(WARN_GLOBAL);
  if (jump) r.warnings.push_back(WARN_JUMP);
  if (limit) r.warnings.push_back("Limite de " + std::to_string(MAX_DRAFTS) + " hosts atingido — o restante foi ignorado.");
  return r;
}

}  // namespace qv::importers::openssh
