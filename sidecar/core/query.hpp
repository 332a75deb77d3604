// The store's lookup language. A lookup is a key (a dotted field path, optionally ending in an
// operator: eq, ne, gt, lt, le, ge, contains, rcontains) and a value. Paths step through objects
// (records, resolved references, remote_instance); a step on anything else makes the lookup false.
// Values compare exactly ("12" != 12; null equals only null); an ordering operator between values
// of different kinds throws QueryTypeError.
//
// API summary:
//   Query q({{"remote_instance.state.rcontains", ojson::array({"created", "updated"})},
//            {"remote_instance", nullptr}}, Union::Any);
//   q(record_json) -> bool            (Union::All is the default; All of no lookups is true)
//   eval_lookup(record_json, key, value) -> bool
#pragma once
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv {

using ojson = nlohmann::ordered_json;

enum class Union { All, Any };

struct Lookup {
  std::string key;
  ojson value;
};

class QueryTypeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

bool eval_lookup(const ojson& record, const std::string& key, const ojson& value);

class Query {
 public:
  explicit Query(std::vector<Lookup> lookups, Union u = Union::All) : lookups_(std::move(lookups)), union_(u) {}
  bool operator()(const ojson& record) const;
  bool empty() const { return lookups_.empty(); }

 private:
  std::vector<Lookup> lookups_;
  Union union_;
};

}  // namespace qv
