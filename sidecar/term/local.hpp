// Local shell channels: a shell of this machine on a pseudo-terminal (POSIX) or on the Windows
// pseudo-console, behind the terminal channel contract.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "term/channel.hpp"

namespace qv::term {

// default_shell: SHELL, or "/bin/bash" when it is unset (read once, at first use).
const std::string& default_shell();

// LocalChannel: starts shell (default_shell() when none) on a new pseudo-terminal of cols x rows with
// TERM=term and SSH_ASKPASS_REQUIRE=never added to the environment. Throws when the shell cannot start.
std::shared_ptr<TerminalChannel> LocalChannel(int cols = 80, int rows = 24,
                                              std::optional<std::string> shell = std::nullopt,
                                              const std::string& term = "xterm-256color");

}  // namespace qv::term
