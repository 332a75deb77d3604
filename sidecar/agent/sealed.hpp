// The session cipher for the assistant's sealed files (keys and chat history).
#pragma once
#include <memory>

namespace qv {
class RNCryptor;
}

namespace qv::agent::sealed {

// cipher: the signed-in user's cipher; RpcError -32050 "not_authenticated" when there is none.
std::shared_ptr<const RNCryptor> cipher();

}  // namespace qv::agent::sealed
