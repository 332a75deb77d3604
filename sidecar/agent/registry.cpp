/*
 * Turns a provider's configuration into a provider: the type selects a factory, the named slot
 * yields the key, and the key moves into the factory.
 */
#include "agent/keystore.hpp"
#include "agent/providers.hpp"
#include "agent/agent_error.hpp"

namespace qv::agent {

ProviderPtr make_provider(const ojson& cfg) {
  std::string type = cfg.value("type", "");
  // Chosen before the key is looked up, so an unknown type reports bad_provider whether or not a
  // key exists.
  ProviderPtr (*make)(const ojson&, std::string) = nullptr;
  if (type == "anthropic") make = anthropic_provider;
  else if (type == "openai-compatible") make = openai_compatible_provider;
  else if (type == "velqa") make = velqa_provider;
  else throw AgentError(AgentError::Kind::BadProvider, "bad_provider");
  std::string slot = cfg.value("api_key_env", "");
  auto key = keystore::get_key(slot);
  if (!key || key->empty()) throw AgentError(AgentError::Kind::NoKey, "no_api_key", {slot});
  return make(cfg, std::move(*key));
}

}  // namespace qv::agent
