// VaultError: the one refusal of the vault writer's rules. Its text is the kind's short, stable code
// ("validation_error", "not_found", "in_use"); data names what was refused and never carries a
// secret. rpc/ turns the kind into the page's code. Any thread.
#pragma once
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace qv {
using ojson = nlohmann::ordered_json;
}

namespace qv::vault_writer {

class VaultError : public std::runtime_error {
 public:
  enum class Kind {
    Validation,  // a member the rules refuse; data = {"field"} and "reason" when one is given
    NotFound,    // no record of that id, or a reference to one that is gone; data = null
    InUse,       // a record others still name; data = {their kind: their names}
  };
  VaultError(Kind kind, const char* code, ojson data = nullptr)
      : std::runtime_error(code), kind(kind), data(std::move(data)) {}
  Kind kind;
  ojson data;
};

}  // namespace qv::vault_writer
