/*
 * Talks to a chat-completions service over the shared HTTP helper. Both calls first pass the base
 * address through the outbound guard, which throws before anything is sent, and hand its decision
 * to the request so that the connection keeps to the approved addresses. The settings are fixed at
 * construction and the methods are const, so one provider can serve several calls.
 */
#include "agent/http.hpp"
#include "agent/providers.hpp"
#include "core/json_io.hpp"
#include "app/egress.hpp"

namespace qv::agent {

namespace {

constexpr long TIMEOUT_S = 120;
constexpr long LIST_TIMEOUT_S = 30;

class OpenAICompatibleProvider : public Provider {
 public:
  OpenAICompatibleProvider(const ojson& cfg, std::string key) : key_(std::move(key)) {
    // Trailing slashes are removed because the paths appended later begin with one: a base ending
    // in "/v1//" becomes "/v1".
    base_ = cfg.value("base_url", "");
    while (!base_.empty() && base_.back() == '/') base_.pop_back();
    model_ = cfg.value("model", "");
  }

  TurnResult run_turn(const std::string& system, const ojson& messages) const override {
    EgressDecision approved = assert_http_egress(base_, true);
    ojson msgs = ojson::array({{{"role", "system"}, {"content", system}}});
    // Messages whose content is a list of blocks are left out; only plain text goes to this kind
    // of service.
    for (const auto& m : messages)
      if (m.value("content", ojson()).is_string()) msgs.push_back({{"role", m["role"]}, {"content", m["content"]}});
    ojson body = {{"model", model_}, {"messages", msgs}};
    ojson reply = http::json_reply({"POST", base_ + "/chat/completions",
                                    {http::bearer(key_), "Content-Type: application/json"},
                                    dump_compact(body, true), TIMEOUT_S, approved});
    if (!reply.is_object()) throw http::ProviderFailure("bad_shape");
    ojson choice = ojson::object();
    // A missing or empty choices list leaves an empty object, which passes the checks below and
    // ends as a turn with empty text, not as a failure.
    if (reply.contains("choices") && reply["choices"].is_array() && !reply["choices"].empty()) choice = reply["choices"][0];
    if (!choice.is_object()) throw http::ProviderFailure("bad_shape");
    const ojson& message = choice.value("message", ojson::object());
    if (!message.is_object()) throw http::ProviderFailure("bad_shape");
    const ojson& content = message.value("content", ojson());
    // Null content is accepted and becomes empty text; a number, list or object fails the call.
    if (!content.is_null() && !content.is_string()) throw http::ProviderFailure("bad_shape");
    TurnResult r;
    r.text = content.is_string() ? content.get<std::string>() : "";
    const ojson& usage = reply.value("usage", ojson::object());
    r.usage = usage.is_null() ? ojson::object() : usage;
    return r;
  }

  std::vector<std::string> list_models() const override {
    EgressDecision approved = assert_http_egress(base_, true);
    ojson reply = http::json_reply({"GET", base_ + "/models", {http::bearer(key_)}, std::nullopt, LIST_TIMEOUT_S, approved});
    std::vector<std::string> ids;
    // Unlike run_turn, a reply of the wrong shape gives an empty list here and does not throw.
    if (!reply.is_object() || !reply.contains("data") || !reply["data"].is_array()) return ids;
    for (const auto& m : reply["data"])
      if (m.is_object() && m.contains("id") && m["id"].is_string()) ids.push_back(m["id"]);
    return ids;
  }

 private:
  std::string base_, model_, key_;
};

}  // namespace

ProviderPtr openai_compatible_provider(const ojson& cfg, std::string key) {
  return std::make_shared<OpenAICompatibleProvider>(cfg, std::move(key));
}

}  // namespace qv::agent
