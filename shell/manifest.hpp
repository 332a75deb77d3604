// The application manifest compiled into the desktop program: identity, the one window, the
// content-security policy, the page commands the window may call, and the updater's settings.
#pragma once
#include <cstdint>
#include <set>
#include <string>

namespace qvshell {

struct WindowConfig {
  std::string label, page, title;
  int width = 0, height = 0, min_width = 0, min_height = 0;
  bool native_file_drop = false;
};

struct Manifest {
  std::string product_name, version, identifier, package_name, description;
  WindowConfig window;
  std::string csp;                      // without the build's script hash source
  std::set<std::string> permissions;    // page commands the "main" window may call
  std::string update_endpoint;          // with {{target}}, {{arch}} and {{current_version}}
  std::string update_pubkey;            // Base64 of a minisign public-key file
};

// build_manifest: the manifest of this build (throws on a malformed build setting).
Manifest build_manifest();

// build_manifest_on_startup_thread: builds it on a thread with an 8 MiB stack and joins it; false
// (with the reason in err) when building failed.
bool build_manifest_on_startup_thread(Manifest& out, std::string& err);

// csp_with_script_hash: the policy with one hash source added to script-src.
std::string csp_with_script_hash(const std::string& csp, const std::string& sha256_b64);

// command_allowed: one of the desktop program's own commands (callable without an entry in the
// permission set) or one the permission set grants.
bool command_allowed(const Manifest& m, const std::string& cmd);

// url_in_opener_scope: mailto:, tel:, http:// and https:// URLs.
bool url_in_opener_scope(const std::string& url);

}  // namespace qvshell
