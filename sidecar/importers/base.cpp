/*
 * Turns a host draft into a JSON row, with null for each unset optional text, and normalises port
 * numbers.
 */
#include "importers/base.hpp"

namespace qv::importers {

namespace {
ojson opt(const std::optional<std::string>& v) { return v ? ojson(*v) : ojson(nullptr); }
}  // namespace

ojson HostDraft::to_dict() const {
  ojson d = ojson::object();
  d["alias"] = alias;
  d["address"] = address;
  d["port"] = port;
  d["username"] = opt(username);
  d["identity_file"] = opt(identity_file);
  d["proxy_jump"] = opt(proxy_jump);
  d["group"] = opt(group);
  d["tags"] = tags;
  d["has_password"] = password.has_value() && !password->empty();
  return d;
}

// The range is tested before narrowing to int, so 4294967297 gives 22 instead of wrapping to 1.
int port_in_range(long long n) { return n >= 1 && n <= 65535 ? int(n) : 22; }

}  // namespace qv::importers
