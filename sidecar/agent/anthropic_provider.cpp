/*
 * Adapts Anthropic's API to the assistant's Provider interface. run_turn builds the request, sends
 * it through a client made for that call and condenses the reply into a TurnResult holding text,
 * token usage and at most one proposed command. Nothing here runs a command; the proposal is only
 * returned to the caller.
 */
#include "agent/anthropic_client.hpp"
#include "agent/providers.hpp"

namespace qv::agent {

namespace {

constexpr const char* DEFAULT_MODEL = "claude-opus-4-8";
constexpr int MAX_TOKENS = 8000;

class AnthropicProvider : public Provider {
 public:
  AnthropicProvider(const ojson& cfg, std::string key) : key_(std::move(key)) {
    model_ = cfg.value("model", "");
    // An empty model setting is treated like a missing one.
    if (model_.empty()) model_ = DEFAULT_MODEL;
  }

  TurnResult run_turn(const std::string& system, const ojson& messages) const override {
    ojson request = {{"model", model_},
                     {"max_tokens", MAX_TOKENS},
                     {"thinking", {{"type", "adaptive"}}},
                     {"system", system},
                     {"tools", ojson::array({propose_command_tool()})},
                     {"messages", messages}};
    ojson reply = AnthropicClient(key_).create_message(request);
    const ojson& content = reply["content"];
    TurnResult r;
    // Text blocks are joined without a separator; other kinds, such as thinking, are skipped.
    for (const auto& b : content)
      if (b.is_object() && b.value("type", ojson()) == "text" && b.contains("text") && b["text"].is_string())
        r.text += b["text"].get<std::string>();
    ojson u = reply.value("usage", ojson::object());
    // Odd or missing usage does not fail the turn; its counts become null.
    if (!u.is_object()) u = ojson::object();
    r.usage = {{"input_tokens", u.value("input_tokens", ojson())}, {"output_tokens", u.value("output_tokens", ojson())}};
    // With any other stop reason the turn is plain text, and kind keeps its default.
    if (reply.value("stop_reason", ojson()) != "tool_use") return r;
    for (const auto& b : content) {
      // The first matching call wins and later ones are ignored.
      if (!b.is_object() || b.value("type", ojson()) != "tool_use" || b.value("name", ojson()) != "propose_command") continue;
      r.kind = "tool";
      const ojson& id = b.value("id", ojson());
      r.tool_use_id = id.is_string() ? id.get<std::string>() : "";
      const ojson& in = b.value("input", ojson());
      r.input = in.is_object() ? in : ojson::object();
      // The whole content is kept, not just the call, because the API expects thinking blocks back
      // unchanged when the tool's result follows.
      r.assistant_content = content;
      break;
    }
    return r;
  }

  std::vector<std::string> list_models() const override { return AnthropicClient(key_).model_ids(); }

 private:
  std::string model_;
  std::string key_;
};

}  // namespace

// Built once on first use and shared by reference. Its name must stay equal to the one run_turn
// looks for, or proposals would be passed over.
const ojson& propose_command_tool() {
  static const ojson tool = {
      {"name", "propose_command"},
      {"description",
       "Propõe UM comando de shell para o usuário aprovar e rodar num host. Você NUNCA executa — só propõe; o humano "
       "aprova explicitamente e escolhe em qual host rodar."},
      {"input_schema",
       {{"type", "object"},
        {"properties",
         {{"command", {{"type", "string"}, {"description", "O comando de shell proposto."}}},
          {"why", {{"type", "string"}, {"description", "Por que rodar isto, em uma frase."}}}}},
        {"required", {"command", "why"}}}}};
  return tool;
}

ProviderPtr anthropic_provider(const ojson& cfg, std::string key) {
  return std::make_shared<AnthropicProvider>(cfg, std::move(key));
}

}  // namespace qv::agent
