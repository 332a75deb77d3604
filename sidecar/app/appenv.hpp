// The app folder ~/.quorvane and the optional .env file in it.
#pragma once
#include <filesystem>
#include <memory>

#include "core/settings.hpp"
#include "core/storage.hpp"

namespace qv {

// app_dir: the app folder (home resolved once at start), created with its parents and set to 0700.
std::filesystem::path app_dir();

// load_dotenv: applies KEY=VALUE lines of path to the environment, never overriding a variable that
// is already set. A missing file, a read failure or invalid UTF-8 ends the loading silently.
void load_dotenv(const std::filesystem::path& path);

// Store factories: the one way to obtain the configuration or a vault store. Each call ensures the
// app folder and builds a fresh instance over its file (nothing cached or shared); a store gets the
// session cipher when SESSION holds one, otherwise none (it then reads a legacy plain file only).
//   make_config()                      Config over app_dir()/config
//   make_config(Unreadable::SetAside)  the same, but a file the INI reader refuses is moved aside to
//                                      config.corrupt first (the sign-in writers: never locked out)
//   make_storage()                     GetStrategy, SaveStrategy, SoftDeleteStrategy
//   make_query_storage()               RelatedGetStrategy (references resolved), SaveStrategy, soft delete
//   make_sync_storage(resolve=false)   SyncSaveStrategy; RelatedGetStrategy when resolve_relations
//   make_save_storage()                as make_storage (the vault writer saves leaf to root)
// Writing units hold STORE_LOCK (core/storage.hpp) from before their first factory call to their
// last flush.
enum class Unreadable { Fail, SetAside };
Config make_config(Unreadable unreadable = Unreadable::Fail);
std::unique_ptr<ApplicationStorage> make_storage();
std::unique_ptr<ApplicationStorage> make_query_storage();
std::unique_ptr<ApplicationStorage> make_sync_storage(bool resolve_relations = false);
std::unique_ptr<ApplicationStorage> make_save_storage();

}  // namespace qv
