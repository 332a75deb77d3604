// The danger inspector: marks a proposed command as destructive (the page then shows it in red and
// asks for a typed confirmation; the audit log records the matched rules). Word matches anywhere in
// the text, no command parsing. Never logs the command.
#pragma once
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv::agent {

// inspect: {"danger": any rule matched, "matched": labels of the matching rules in table order}.
nlohmann::ordered_json inspect(std::string_view command);

}  // namespace qv::agent
