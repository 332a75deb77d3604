/*
 * Checks a command against the backend's and the page's rule tables and returns the matching
 * labels with an overall flag.
 */
#include "agent/danger.hpp"

#include <algorithm>

#include "agent/rules.hpp"
#include "core/pyrules.hpp"

namespace qv::agent {

nlohmann::ordered_json inspect(std::string_view command) {
  std::string t = decode_utf8_lossy(command);
  std::vector<std::string> labels;
  auto add = [&](const std::string& label) {
    if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(label);
  };
  const auto& backend = rules::danger();
  for (const auto& r : backend)
    if (rules::found(r, t)) add(r.label);
  for (const auto& r : rules::page_danger()) {
    // Rules are matched up by pattern, not label: one the backend also holds was already tested
    // above, so the page's label for it is not added.
    bool shared = std::any_of(backend.begin(), backend.end(), [&](const rules::Rule& b) { return b.pattern == r.pattern; });
    if (!shared && rules::found(r, t)) add(r.label);
  }
  auto matched = nlohmann::ordered_json::array();
  for (auto& l : labels) matched.push_back(l);
  return {{"danger", !matched.empty()}, {"matched", matched}};
}

}  // namespace qv::agent
