// AppCommand: the application context handed to Config and ApplicationStorage (and carried by every
// store signal); its one member of interest is the app folder in which `config` and `storage` live.
#pragma once
#include <filesystem>

namespace qv {

struct AppCommand {
  std::filesystem::path application_directory;
};

}  // namespace qv
