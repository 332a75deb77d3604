// The shape check of a WireGuard (wg-quick) configuration text, with the outbound guard's check of
// its Endpoint hosts: run when a host's configuration or the default one is stored, and again before
// every tunnel start (term/wg).
#pragma once
#include <cstddef>
#include <stdexcept>
#include <string_view>

namespace qv::wg {

// The largest configuration text accepted, in UTF-8 bytes.
inline constexpr size_t MAX_CONFIG_BYTES = 65536;
// WgError: a configuration refused, or a tunnel failure. Its text is always one of the fixed messages, never configuration
// content (the configuration holds the tunnel's private key).
struct WgError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// ENDPOINT_CHECK_DEADLINE: how long the outbound guard's check of a configuration's Endpoint hosts
// may take as a whole, in seconds. The names are resolved side by side; one that has not answered
// by then counts as a name that does not resolve here, which is what a resolver that gives up
// answers too (its own first time-out is 5 s). A configuration of 64 KiB holds some 500 names, and
// the save that checks them must not wait for each in turn.
inline constexpr double ENDPOINT_CHECK_DEADLINE = 5.0;
// MAX_PARALLEL_RESOLVES: the most Endpoint names one check resolves at once.
inline constexpr size_t MAX_PARALLEL_RESOLVES = 16;

// validate_wg_quick: the shape check of a wg-quick configuration text, run when a host's
// configuration is saved, when the default configuration is stored and before every tunnel start.
// Throws WgError with the first failure: blank, too large, no [Interface]/[Peer], a section other
// than [Interface] and [Peer] (such as a listener section that would open the tunnel to the
// network), no PrivateKey, no Endpoint, an Endpoint line without a host, or an Endpoint host the
// outbound guard refuses (every Endpoint line is checked, the first refused one in the text
// decides; a name that does not resolve here, or not within deadline_s, is left to the far side of
// the tunnel). Blocks on name resolution for at most deadline_s: call it off the event loop and
// outside STORE_LOCK. Never logs the text.
void validate_wg_quick(std::string_view text, double deadline_s = ENDPOINT_CHECK_DEADLINE);

}  // namespace qv::wg
