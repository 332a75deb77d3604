#include "agent/danger.hpp"

#include "agent/rules.hpp"
#include "core/pyrules.hpp"

namespace qv::agent {

nlohmann::ordered_json inspect(std::string_view command) {
  std::string t = decode_utf8_lossy(command);
  auto matched = nlohmann::ordered_json::array();
  for (const auto& r : rules::danger())
    if (rules::found(r, t)) matched.push_back(r.label);
  return {{"danger", !matched.empty()}, {"matched", matched}};
}

}  // namespace qv::agent
