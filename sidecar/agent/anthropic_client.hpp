// The Anthropic Messages API client: reaches only the service's fixed official host (no outbound
// guard needed), the key in the x-api-key header. Blocking; run it on the worker pool.
#pragma once
#include <string>
#include <vector>

#include "agent/providers.hpp"
#include "app/egress.hpp"

namespace qv::agent {

class AnthropicClient {
 public:
  static constexpr const char* BASE_URL = "https://" QV_ANTHROPIC_API_HOST;
  static constexpr const char* API_VERSION = "2023-06-01";
  // A turn with adaptive thinking can take minutes; listing is quick.
  static constexpr long MESSAGE_TIMEOUT_S = 600;
  static constexpr long LIST_TIMEOUT_S = 30;
  // The model list is read a page at a time; a service that never ends its list stops here.
  static constexpr int LIST_PAGE_SIZE = 100;
  static constexpr int MAX_LIST_PAGES = 50;

  explicit AnthropicClient(std::string key) : key_(std::move(key)) {}
  // create_message: POST /v1/messages; the reply object (with a `content` list), or ProviderFailure.
  ojson create_message(const ojson& request) const;
  // model_ids: every non-empty model id across all pages of GET /v1/models, in the service's order.
  std::vector<std::string> model_ids() const;

 private:
  std::vector<std::string> headers() const;
  std::string key_;
};

}  // namespace qv::agent
