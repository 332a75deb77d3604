// The desktop program's updater: asks the update server whether a newer version exists, downloads
// it, verifies its minisign signature and swaps the unpacked program in over the installed one.
#pragma once
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/json_io.hpp"

namespace qvshell {

struct UpdateError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct UpdateInfo {
  std::string version, notes, pub_date, url, signature;
  qv::ojson raw;  // the server's object as it came
};

// update_url: the endpoint with {{target}}, {{arch}} and {{current_version}} filled in.
std::string update_url(const std::string& endpoint, const std::string& target, const std::string& arch,
                       const std::string& current_version);
std::string update_target();  // "linux"
std::string update_arch();    // "x86_64", "aarch64", ...

// version_newer: whether a is a newer semantic version than b; throws UpdateError when a is malformed.
bool version_newer(const std::string& a, const std::string& b);

// parse_update_reply: the offered update from the server's HTTP status and body, or none (204, or a
// version that is not newer than current); throws UpdateError on anything malformed.
std::optional<UpdateInfo> parse_update_reply(long status, const std::string& body, const std::string& current);

// check_for_update: one request to the endpoint.
std::optional<UpdateInfo> check_for_update(const std::string& endpoint, const std::string& current);

// download_update: fetches the archive into a new private folder inside install_dir and verifies it
// against the public key (Base64 of a minisign public-key file). Returns the folder holding the
// verified archive; a file that fails verification is deleted with its folder before the throw.
std::filesystem::path download_update(const UpdateInfo& u, const std::string& pubkey_b64,
                                      const std::filesystem::path& install_dir);

// install_update: unpacks the verified archive of download_update's folder into a new folder and
// swaps the program and its resources folder in over those of install_dir; removes the work folder.
void install_update(const std::filesystem::path& work_dir, const std::filesystem::path& install_dir);

}  // namespace qvshell
