#include "rpc/handlers.hpp"

namespace qv::rpc {

// No action of this namespace is served yet.
awaitable<ojson> handle_sftp(std::string action, ojson params) { throw NotImplemented(action); co_return nullptr; }

}  // namespace qv::rpc
