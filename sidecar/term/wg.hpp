// WireGuard tunnels through the outside wireproxy program.
#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace qv::term::wg {

// The largest configuration text accepted, in UTF-8 bytes.
inline constexpr size_t MAX_CONFIG_BYTES = 65536;

// WgError: a tunnel failure. Its text is always one of the fixed messages, never configuration
// content (the configuration holds the tunnel's private key).
struct WgError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// validate_wg_quick: the shape check of a wg-quick configuration text, run when a host's
// configuration is saved and before every tunnel start. Throws WgError with the first failure:
// blank, too large, no [Interface]/[Peer], a section other than [Interface] and [Peer] (such as a
// listener section that would open the tunnel to the network), no PrivateKey, no Endpoint, an
// Endpoint line without a host, or an Endpoint host the outbound guard refuses (every Endpoint line
// is checked; a name that does not resolve here is left to the far side of the tunnel).
// Never logs the text.
void validate_wg_quick(std::string_view text);

// resolve_wireproxy: the first usable wireproxy program (a regular, executable file): in the
// backend's own folder, on PATH, in ~/go/bin, then in the development tree; none when absent.
std::optional<std::filesystem::path> resolve_wireproxy();

}  // namespace qv::term::wg
