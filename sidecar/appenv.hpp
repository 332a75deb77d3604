// The app folder ~/.quorvane and the optional .env file in it.
#pragma once
#include <filesystem>

namespace qv {

// app_dir: the app folder (home resolved once at start), created with its parents and set to 0700.
std::filesystem::path app_dir();

// load_dotenv: applies KEY=VALUE lines of path to the environment, never overriding a variable that
// is already set. A missing file, a read failure or invalid UTF-8 ends the loading silently.
void load_dotenv(const std::filesystem::path& path);

}  // namespace qv
