// Test helpers shared by the readers' tests: a result as JSON, and a short draft record.
#pragma once
#include "importers/base.hpp"

namespace qv::importers::testing {

// hosts_of: each draft's wire form.
inline ojson hosts_of(const ImportResult& r) {
  ojson a = ojson::array();
  for (const auto& h : r.hosts) a.push_back(h.to_dict());
  return a;
}

inline ojson warnings_of(const ImportResult& r) { return ojson(r.warnings); }

// draft: the wire form of a draft with the given members and defaults for the others.
inline ojson draft(const std::string& alias, const std::string& address, int port = 22, ojson username = nullptr,
                   ojson identity_file = nullptr, ojson proxy_jump = nullptr, ojson group = nullptr,
                   ojson tags = ojson::array(), bool has_password = false) {
  return ojson{{"alias", alias},         {"address", address},       {"port", port},
               {"username", username},   {"identity_file", identity_file}, {"proxy_jump", proxy_jump},
               {"group", group},         {"tags", tags},             {"has_password", has_password}};
}

}  // namespace qv::importers::testing
