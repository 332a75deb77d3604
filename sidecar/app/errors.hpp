// RpcError, the one failure a handler raises towards the page, and the not-implemented failure that
// the router answers with "Method not found".
#pragma once
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace qv {

using ojson = nlohmann::ordered_json;

class RpcError : public std::runtime_error {
 public:
  RpcError(int code, std::string message, std::optional<ojson> data = std::nullopt)
      : std::runtime_error(message), code(code), message(std::move(message)), data(std::move(data)) {}
  // to_dict: {"code", "message"} and "data" only when present (even when empty).
  ojson to_dict() const;

  int code;
  std::string message;
  std::optional<ojson> data;
};

// NotImplemented: a handler does not know the action.
struct NotImplemented : std::runtime_error {
  explicit NotImplemented(const std::string& action) : std::runtime_error("not implemented: " + action) {}
};

namespace codes {
constexpr int PARSE_ERROR = -32700;
constexpr int METHOD_NOT_FOUND = -32601;
constexpr int INVALID_PARAMS = -32602;
constexpr int INTERNAL_ERROR = -32603;
}  // namespace codes

}  // namespace qv
