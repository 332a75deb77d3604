// The assistant's failures below the control channel. Each names what went wrong by its kind and
// carries only slot ids, rule labels or field names, never a key, a prompt or terminal text; the
// agent namespace turns them into the page's codes in one place.
#pragma once
#include <stdexcept>
#include <string>
#include <vector>

namespace qv::agent {

// AgentError: a refused or failed assistant step. Any thread.
class AgentError : public std::runtime_error {
 public:
  enum class Kind {
    NoKey,             // the provider's key slot holds no usable key; `names` = {slot}
    BadProvider,       // a provider entry of an unlisted type
    ProviderNotFound,  // no configured provider of the wanted name
    RedactBlocked,     // an excerpt holds a clear secret; `names` = the block rules' labels
    ChatNotFound,      // no open chat of that id, or one without a pending proposal
    StaleProposal,     // the chat's pending proposal has another tool-use id
    Egress,            // the outbound guard refused a provider's destination; `names` = {reason code}
    ProviderFailed,    // a provider call failed any other way
  };
  AgentError(Kind kind, const char* what, std::vector<std::string> names = {})
      : std::runtime_error(what), kind(kind), names(std::move(names)) {}
  Kind kind;
  std::vector<std::string> names;
};

}  // namespace qv::agent
