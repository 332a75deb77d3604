// The agent namespace's hook for the sign-in state.
#pragma once

namespace qv::rpc::agent_ns {

// forget_chats: drops every open chat with its pending proposal and provider object (sign-out), so
// nothing of one account can be approved or read after another signs in. Runs on the event loop.
void forget_chats();

}  // namespace qv::rpc::agent_ns
