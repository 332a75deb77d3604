/*
 * Serves the assistant through one HTTP service: a turn flattens the conversation into a single
 * message and posts it, and a listing fetches profile names. Both first put base_ through the
 * egress check and pass the resulting decision along with the request. The fields are set in the
 * constructor and only read by these const calls.
 */
#include "agent/http.hpp"
#include "agent/providers.hpp"
#include "core/json_io.hpp"
#include "core/pyrules.hpp"
#include "app/egress.hpp"

namespace qv::agent {

namespace {

constexpr long TIMEOUT_S = 240;
constexpr long LIST_TIMEOUT_S = 30;

// text_member: o[key] trimmed when it is text, else empty.
std::string text_member(const ojson& o, const char* key) {
  // An absent key becomes JSON null, which is not text, so it gives an empty string like a number
  // would.
  const ojson& v = o.value(key, ojson());
  return v.is_string() ? strip(v.get<std::string>()) : "";
}

class VelqaProvider : public Provider {
 public:
  VelqaProvider(const ojson& cfg, std::string key) : key_(std::move(key)) {
    const ojson& base = cfg.value("base_url", ojson());
    // Trailing slashes are dropped because the request paths begin with one: "x//" becomes "x",
    // then "x/v1/profiles".
    base_ = base.is_string() ? base.get<std::string>() : VELQA_BASE_URL;
    while (!base_.empty() && base_.back() == '/') base_.pop_back();
    model_ = text_member(cfg, "model");
  }

  // flatten: the system text and the transcript's text messages, labelled, joined by blank lines.
  static std::string flatten(const std::string& system, const ojson& messages) {
    std::vector<std::string> parts;
    if (std::string s = strip(system); !s.empty()) parts.push_back(s);
    for (const auto& m : messages) {
      const ojson& c = m.value("content", ojson());
      // Trimming only decides whether a message is blank; the text added below keeps its own white
      // space.
      if (!c.is_string() || strip(c.get<std::string>()).empty()) continue;
      // A role other than "user" is labelled as the assistant. System text "S" and a user message
      // "hi" flatten to "S", a blank line, then "Usuário: hi".
      parts.push_back(std::string(m.value("role", ojson()) == "user" ? "Usuário" : "Assistente") + ": " + c.get<std::string>());
    }
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? "\n\n" : "") + parts[i];
    return out;
  }

  TurnResult run_turn(const std::string& system, const ojson& messages) const override {
    EgressDecision approved = assert_http_egress(base_, true);
    ojson body = {{"message", flatten(system, messages)}};
    // A name with an @, the form list_models builds from model and server, is sent as a profile:
    // "m@s" goes in profile_name, "m" in model. An empty one sends neither member.
    if (!model_.empty()) body[model_.find('@') != std::string::npos ? "profile_name" : "model"] = model_;
    ojson reply = http::json_reply({"POST", base_ + "/v1/agent/chat",
                                    {http::bearer(key_), "Content-Type: application/json"},
                                    dump_compact(body, true), TIMEOUT_S, approved});
    if (!reply.is_object()) throw http::ProviderFailure("bad_shape");
    const ojson& text = reply.value("response", ojson());
    // A null or absent response is accepted and becomes empty text below; a number or an object is
    // refused.
    if (!text.is_null() && !text.is_string()) throw http::ProviderFailure("bad_shape");
    ojson tokens = reply.value("tokens", ojson::object());
    // value() throws on anything but an object, so a null or a list here is replaced and the three
    // counts come out null.
    if (!tokens.is_object()) tokens = ojson::object();
    TurnResult r;
    r.text = text.is_string() ? text.get<std::string>() : "";
    r.usage = {{"prompt_tokens", tokens.value("prompt", ojson())},
               {"completion_tokens", tokens.value("completion", ojson())},
               {"total_tokens", tokens.value("total", ojson())}};
    return r;
  }

  std::vector<std::string> list_models() const override {
    EgressDecision approved = assert_http_egress(base_, true);
    ojson reply = http::json_reply({"GET", base_ + "/v1/profiles", {http::bearer(key_)}, std::nullopt, LIST_TIMEOUT_S, approved});
    // The list may sit under "profiles" or be the whole reply; any other shape gives no names
    // rather than an error.
    const ojson& list = reply.is_object() ? reply.value("profiles", ojson()) : reply;
    std::vector<std::string> names;
    if (!list.is_array()) return names;
    for (const auto& p : list) {
      std::string name;
      if (p.is_string()) {
        name = strip(p.get<std::string>());
      } else if (p.is_object()) {
        name = text_member(p, "name");
        if (name.empty()) {
          std::string model = text_member(p, "model"), server = text_member(p, "server");
          // Without a name, model "m" and server "s" give "m@s", and a model alone gives "m". A
          // server alone leaves the name empty, and the entry is skipped.
          name = !model.empty() && !server.empty() ? model + "@" + server : model;
        }
      }
      if (!name.empty()) names.push_back(name);
    }
    return names;
  }

 private:
  std::string base_, model_, key_;
};

}  // namespace

ProviderPtr velqa_provider(const ojson& cfg, std::string key) {
  return std::make_shared<VelqaProvider>(cfg, std::move(key));
}

}  // namespace qv::agent
