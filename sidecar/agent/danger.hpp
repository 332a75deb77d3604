// The danger inspector: marks a proposed command as destructive (the page then shows it in red and
// asks for a typed confirmation; the audit log records the matched rules). Word matches anywhere in
// the text, no command parsing. Never logs the command.
#pragma once
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv::agent {

// inspect: {"danger": any rule matched, "matched": labels}. The labels are those of the backend's
// destructive-command rules that match, in table order, then those of the page's rules that the
// backend's table does not hold (a pattern of its own), in the page's order; each label once. A
// proposal is thus marked whenever either side would mark the command, and the page cannot be
// changed to show a destructive proposal unmarked.
nlohmann::ordered_json inspect(std::string_view command);

}  // namespace qv::agent
