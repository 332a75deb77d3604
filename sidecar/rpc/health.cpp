/*
 * Answers the health namespace's ping with "pong" and refuses other actions.
 */
#include "rpc/handlers.hpp"

namespace qv::rpc {

awaitable<ojson> handle_health(std::string action, ojson params) {
  if (action == "ping") co_return "pong";
  throw NotImplemented(action);
}

}  // namespace qv::rpc
