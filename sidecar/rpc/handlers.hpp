// The control channel's namespace handlers: each takes the action name and the parameters, returns
// the result, and raises RpcError for expected failures and NotImplemented for unknown actions.
#pragma once
#include <string>

#include "core/async.hpp"
#include "app/errors.hpp"

namespace qv::rpc {

using Handler = awaitable<ojson> (*)(std::string action, ojson params);

awaitable<ojson> handle_health(std::string action, ojson params);
awaitable<ojson> handle_auth(std::string action, ojson params);
awaitable<ojson> handle_account(std::string action, ojson params);
awaitable<ojson> handle_admin(std::string action, ojson params);
awaitable<ojson> handle_sync(std::string action, ojson params);
awaitable<ojson> handle_vault(std::string action, ojson params);
awaitable<ojson> handle_keys(std::string action, ojson params);
awaitable<ojson> handle_term(std::string action, ojson params);
awaitable<ojson> handle_sftp(std::string action, ojson params);
awaitable<ojson> handle_settings(std::string action, ojson params);
awaitable<ojson> handle_import(std::string action, ojson params);
awaitable<ojson> handle_exec(std::string action, ojson params);
awaitable<ojson> handle_agent(std::string action, ojson params);
awaitable<ojson> handle_probe(std::string action, ojson params);

}  // namespace qv::rpc
