// WireGuard tunnels through the outside wireproxy program.
#pragma once
#include <filesystem>
#include <optional>

namespace qv::term::wg {

// resolve_wireproxy: the first usable wireproxy program (a regular, executable file): in the
// backend's own folder, on PATH, in ~/go/bin, then in the development tree; none when absent.
std::optional<std::filesystem::path> resolve_wireproxy();

}  // namespace qv::term::wg
