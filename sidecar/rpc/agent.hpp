// The agent namespace's hooks for the sign-in state and its error table.
#pragma once
#include "app/errors.hpp"

namespace qv::agent {
class AgentError;
}

namespace qv::rpc::agent_ns {

// forget_chats: drops every open chat with its pending proposal and provider object (sign-out), so
// nothing of one account can be approved or read after another signs in. Runs on the event loop.
void forget_chats();

// page_error: the page's error for an assistant failure: -32080 "no_api_key" {env}, -32081
// "bad_provider", -32083 "provider_failed", -32084 "provider_not_found", -32085 "redact_blocked"
// {reasons}, -32086 "chat_not_found" or "stale_proposal", -32087 "egress_denied" {reason}.
RpcError page_error(const qv::agent::AgentError& e);

}  // namespace qv::rpc::agent_ns
