// Small-file helpers: whole-file reads, the 0600 temporary-and-rename writer for small files,
// appends, and folder creation with a fixed mode.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

namespace fs = std::filesystem;

// read_file: the whole file, or none when it cannot be opened or read.
std::optional<std::string> read_file(const fs::path& p);

// write_small_file: writes data to a new 0600 temporary file beside p and renames it over p.
// Throws std::system_error on failure; the target is unchanged then. Blocking (fsync): never on the
// event loop (refuse_on_loop).
void write_small_file(const fs::path& p, std::string_view data);

// write_all: writes all of data to the open descriptor fd. Throws std::system_error.
void write_all(int fd, std::string_view data);

// append_file: appends data to p, creating it with mode 0600. Throws std::system_error. Never on
// the event loop (refuse_on_loop).
void append_file(const fs::path& p, std::string_view data);

// ensure_dir: creates p with its parents when missing, then sets its mode (failure ignored).
void ensure_dir(const fs::path& p, fs::perms mode = fs::perms::owner_all);

// home_dir: $HOME, else the password database entry of the current user.
fs::path home_dir();

}  // namespace qv
