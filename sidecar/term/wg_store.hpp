// The default WireGuard tunnel of this machine: one configuration in wg_default.enc, sealed with
// the session cipher, never logged and never synchronised. Readable only while the same account is
// signed in with the same password.
//
// Every function takes an optional folder; empty means the app folder.
#pragma once
#include <filesystem>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qv::wg_store {

inline constexpr const char* WG_FILENAME = "wg_default.enc";

// set_default: seals config and replaces the file (0600, through a temporary file and a rename).
// session::NotSignedIn without a session cipher; write errors propagate (the old file stays).
void set_default(std::string_view config, const std::filesystem::path& dir = {});
// get_default: the configuration, or none when there is no file, it is blank or unreadable, or it
// cannot be opened (a warning is logged). session::NotSignedIn when the file has content and there is no cipher.
std::optional<std::string> get_default(const std::filesystem::path& dir = {});
// has_default: whether the file holds non-blank text; nothing is opened.
bool has_default(const std::filesystem::path& dir = {});
// exists: whether anything is at the file's path (a default that might be stored, even when it cannot
// be read); a tunnel that should use it then fails instead of dialling directly.
bool exists(const std::filesystem::path& dir = {});
// clear_default: removes the file; true when no file remains afterwards (a missing file included).
bool clear_default(const std::filesystem::path& dir = {});

// DefaultUnusable: the default tunnel applies to a host and a default is stored, but it cannot be
// read or opened; the host must then not be dialled directly.
struct DefaultUnusable : std::runtime_error {
  DefaultUnusable() : std::runtime_error("default WireGuard configuration unusable") {}
};

// default_for_host: for a host without a configuration of its own, the stored default when the
// preferences enable it (connection.wg_default_enabled) and do not list host_id in
// connection.wg_default_exclude; none when it does not apply or none is stored. Throws
// DefaultUnusable, and session::NotSignedIn without a session cipher.
std::optional<std::string> default_for_host(std::optional<int64_t> host_id, const std::filesystem::path& dir = {});

}  // namespace qv::wg_store
