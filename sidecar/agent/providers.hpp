// The AI providers behind one interface: the Anthropic Messages API (the only one offered the
// command-proposal tool), any OpenAI-compatible chat-completions service, and the maker's own
// service velqa. A provider is made from one ProviderConfig of the preferences and the key from the
// key store; it holds nothing mutable, every call builds its own connection and blocks (run it on the
// worker pool). No key, prompt, transcript or reply is ever logged or placed in an error.
//
// Failures of a call: EgressDenied (app/egress.hpp) from the outbound guard before anything is sent,
// http::ProviderFailure for everything else (network, time-out, error status, malformed reply).
#pragma once
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::agent {

using ojson = nlohmann::ordered_json;

// TurnResult: one turn's normalised outcome. kind "text", or "tool" with the call's id, its input
// record ({command, why}; empty when none) and every content block of the reply, in order.
struct TurnResult {
  std::string kind = "text";
  std::string text;
  ojson usage = ojson::object();
  std::string tool_use_id;
  ojson input = ojson::object();
  ojson assistant_content = ojson::array();
};

class Provider {
 public:
  virtual ~Provider() = default;
  // run_turn: one turn over the system text and the transcript (messages with role "user" or
  // "assistant" and content a text or a list of content blocks).
  virtual TurnResult run_turn(const std::string& system, const ojson& messages) const = 0;
  // list_models: the model (or profile) names the service offers, in its order.
  virtual std::vector<std::string> list_models() const = 0;
};
using ProviderPtr = std::shared_ptr<const Provider>;

// make_provider: the provider for a sanitised ProviderConfig. AgentError BadProvider for an unlisted
// type; NoKey with the slot when the key store has no usable key for it (missing, empty or sealed
// under another account). Reads the key store: on the worker pool only.
ProviderPtr make_provider(const ojson& cfg);

// The three kinds, made with their entry and the key.
ProviderPtr anthropic_provider(const ojson& cfg, std::string key);
ProviderPtr openai_compatible_provider(const ojson& cfg, std::string key);
ProviderPtr velqa_provider(const ojson& cfg, std::string key);

// PROPOSE_COMMAND: the one tool, sent only to the Anthropic Messages API.
const ojson& propose_command_tool();

}  // namespace qv::agent
