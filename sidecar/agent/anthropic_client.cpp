/*
 * Sends the two requests the assistant needs from Anthropic's API: one message turn, and the model
 * list gathered page by page. Both use the same headers, go through http::json_reply and report a
 * reply of the wrong shape as "bad_shape". The object holds only the key, so calls share no
 * changing state.
 */
#include "agent/anthropic_client.hpp"

#include <cctype>

#include "agent/http.hpp"
#include "core/json_io.hpp"

namespace qv::agent {

namespace {

// query_value: percent-encoding of a query parameter's value.
std::string query_value(const std::string& v) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // unsigned char keeps c >> 4 within 0 to 15 for bytes above 127. A slash, 0x2F, becomes "%2F".
  for (unsigned char c : v) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> AnthropicClient::headers() const {
  return {"x-api-key: " + key_, std::string("anthropic-version: ") + API_VERSION, "Content-Type: application/json"};
}

ojson AnthropicClient::create_message(const ojson& request) const {
  http::Request req{"POST", std::string(BASE_URL) + "/v1/messages", headers(), dump_compact(request, true), MESSAGE_TIMEOUT_S};
  ojson reply = http::json_reply(req);
  if (!reply.is_object() || !reply.contains("content") || !reply["content"].is_array())
    throw http::ProviderFailure("bad_shape");
  return reply;
}

std::vector<std::string> AnthropicClient::model_ids() const {
  std::vector<std::string> ids;
  std::string after;
  // 50 pages of 100 bound the list at 5000 ids when the service honours the limit.
  for (int page = 0; page < MAX_LIST_PAGES; ++page) {
    std::string url = std::string(BASE_URL) + "/v1/models?limit=" + std::to_string(LIST_PAGE_SIZE);
    if (!after.empty()) url += "&after_id=" + query_value(after);
    ojson reply = http::json_reply({"GET", url, headers(), std::nullopt, LIST_TIMEOUT_S});
    if (!reply.is_object() || !reply.contains("data") || !reply["data"].is_array()) throw http::ProviderFailure("bad_shape");
    for (const auto& m : reply["data"])
      if (m.is_object() && m.contains("id") && m["id"].is_string() && !m["id"].get<std::string>().empty())
        ids.push_back(m["id"]);
    const ojson& last = reply.value("last_id", ojson());
    // Without a usable last_id the next request would carry no after_id and fetch the first page
    // again, so the loop ends.
    if (reply.value("has_more", ojson(false)) != true || !last.is_string() || last.get<std::string>().empty()) break;
    after = last.get<std::string>();
  }
  return ids;
}

}  // namespace qv::agent
