// What every source reader produces: one HostDraft per host the source holds, and Portuguese
// warnings about what was left out. A reader is a pure function from the source's text to an
// ImportResult: no I/O, no network, never a failure for any text.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::importers {

using ojson = nlohmann::ordered_json;

// HostDraft: one host as the source gives it. port is already in 1..65535 (22 otherwise);
// identity_file is the key file the session names; proxy_jump is shown, never imported; password
// never leaves the backend.
struct HostDraft {
  std::string alias;
  std::string address;
  int port = 22;
  std::optional<std::string> username;
  std::optional<std::string> identity_file;
  std::optional<std::string> proxy_jump;
  std::optional<std::string> group;
  std::vector<std::string> tags;
  std::optional<std::string> password;

  // to_dict: alias, address, port, username, identity_file, proxy_jump, group, tags, has_password
  // (true when a non-empty password is held), in this order; the password itself is never part of it.
  ojson to_dict() const;
};

// ImportResult: the drafts in source order and the warnings in the order the reader added them.
struct ImportResult {
  std::vector<HostDraft> hosts;
  std::vector<std::string> warnings;
};

// Reader: the one shape of every source reader.
using Reader = ImportResult (*)(std::string_view text);

// MAX_DRAFTS: the most drafts a reader yields from one source, which bounds a preview's size and a
// commit's length.
inline constexpr size_t MAX_DRAFTS = 5000;

// port_in_range: n when it lies in 1..65535, else 22.
int port_in_range(long long n);

}  // namespace qv::importers
