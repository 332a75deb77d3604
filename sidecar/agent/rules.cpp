/*
 * Parses the embedded JSON into four tables of compiled expressions and searches or replaces with
 * them. The accessors return references into one static object, so callers can keep them without
 * copying.
 */
#include "agent/rules.hpp"

#include <stdexcept>

#include <nlohmann/json.hpp>

namespace qv::agent::rules {

namespace {

using json = nlohmann::json;

// name_key is the JSON member that fills Rule::label: "label" for block and danger rules, "token"
// for mask rules. A missing member makes at() throw.
std::vector<Rule> compile(const json& list, const char* name_key) {
  std::vector<Rule> out;
  for (const auto& r : list) {
    // Only the letter i has an effect: "gi" compiles like "i".
    bool icase = r.at("flags").get<std::string>().find('i') != std::string::npos;
    auto flags = icase ? boost::u32regex::perl | boost::u32regex::icase : boost::u32regex::perl;
    std::string pattern = r.at("pattern").get<std::string>();
    out.push_back({r.at(name_key).get<std::string>(), pattern, boost::make_u32regex(pattern, flags)});
  }
  return out;
}

struct Tables {
  std::vector<Rule> block, mask, danger, page_danger;
};

// tables: compiled on first use; a malformed rules file is a build fault and fails loudly.
const Tables& tables() {
  static const Tables t = [] {
    json doc = json::parse(rules_json());
    return Tables{compile(doc.at("block"), "label"), compile(doc.at("mask"), "token"),
                  compile(doc.at("danger").at("backend"), "label"), compile(doc.at("danger").at("page"), "label")};
  }();
  return t;
}

}  // namespace

const std::vector<Rule>& block() { return tables().block; }
const std::vector<Rule>& mask() { return tables().mask; }
const std::vector<Rule>& danger() { return tables().danger; }
const std::vector<Rule>& page_danger() { return tables().page_danger; }

bool found(const Rule& r, const std::string& text) { return boost::u32regex_search(text, r.re); }

std::string replace_all(const Rule& r, const std::string& text) {
  // format_literal inserts the label as it stands; otherwise a $ in it would be read as a group
  // reference.
  return boost::u32regex_replace(text, r.re, r.label, boost::regex_constants::format_literal);
}

}  // namespace qv::agent::rules
