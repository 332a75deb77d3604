// The request router: one parsed control-channel request in, one reply object out.
#pragma once
#include "core/async.hpp"
#include "app/errors.hpp"

namespace qv::rpc {

// BadRequest: the request is not an object or its method is not text; no reply can be built.
struct BadRequest : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// handle_rpc: routes the request to its namespace and wraps the result or failure in a reply.
// Throws BadRequest for a request that is not an object or whose method is not text.
awaitable<ojson> handle_rpc(ojson request);

}  // namespace qv::rpc
