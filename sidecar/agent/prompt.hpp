// The assistant's fixed system prompt and the user's extra text after it.
#pragma once
#include <string>
#include <string_view>

namespace qv::agent {

// SYSTEM: the fixed rules; never changes between turns, so services may cache it.
extern const char* const SYSTEM;

// build_system: SYSTEM alone when extra is blank, else SYSTEM, a blank line and extra trimmed. The
// extra text always follows the fixed rules and never replaces them.
std::string build_system(std::string_view extra);

}  // namespace qv::agent
