// The sources an import can read: each source's name, its reader, the file it reads when the page
// gives neither text nor path, and whether its sessions name key files that a commit reads.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "importers/base.hpp"

namespace qv::importers {

struct Source {
  const char* name;
  Reader reader;
  // default_path: read when no text and no path is given; none when the source has no usual place.
  const char* default_path;
  // key_files: whether the sessions' identity_file is read (checked in a preview, converted and
  // stored on commit) rather than only shown.
  bool key_files;
};

// source_named: the source of that name ("openssh", "putty", "moba", "termius"), or none.
const Source* source_named(std::string_view name);

// Size limits: a source (pasted text or file) and a key file. Both bound what is read into memory
// and parsed before anything else looks at the bytes.
inline constexpr size_t MAX_BYTES = 1048576;
inline constexpr size_t MAX_KEY_BYTES = 131072;

}  // namespace qv::importers
