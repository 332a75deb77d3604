/*
 * Prepares the app folder, loads a .env file into the environment and builds configurations and
 * stores over the folder. The factories call app_dir() each time, so a removed folder is created
 * again. The stores differ in the save and read kinds given to build_storage, which adds the
 * current session's cipher.
 */
#include "app/appenv.hpp"

#include <cstdlib>
#include <fstream>

#include "core/files.hpp"
#include "core/pyrules.hpp"
#include "app/session.hpp"
#include "core/crypto/rncryptor.hpp"

namespace qv {

std::filesystem::path app_dir() {
  // Only the path is fixed at first use; ensure_dir runs on each call.
  static const std::filesystem::path dir = home_dir() / ".quorvane";
  ensure_dir(dir, std::filesystem::perms::owner_all);
  return dir;
}

namespace {
// Removes whole runs of q at either end, paired or not.
std::string strip_quotes(std::string v, char q) {
  size_t b = 0, e = v.size();
  while (b < e && v[b] == q) ++b;
  while (e > b && v[e - 1] == q) --e;
  return v.substr(b, e - b);
}
}  // namespace

void load_dotenv(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::string line;
  while (std::getline(in, line)) {
    // Variables set from earlier lines stay set.
    if (!is_valid_utf8(line)) return;
    std::string t = strip(line);
    if (t.empty() || t[0] == '#') continue;
    // Splits at the first =, so "A=b=c" sets A to "b=c".
    auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    std::string key = strip(t.substr(0, eq));
    // Double quotes go before single ones: "'x'" gives x, while '"x"' keeps its double quotes.
    std::string val = strip_quotes(strip_quotes(strip(t.substr(eq + 1)), '"'), '\'');
    // Variables set by this loop count too, so the first of two lines with the same key wins.
    if (key.empty() || std::getenv(key.c_str()) != nullptr) continue;
    ::setenv(key.c_str(), val.c_str(), 0);
  }
}

namespace {
std::unique_ptr<ApplicationStorage> build_storage(SaveKind save, ReadKind read) {
  // app_dir() creates the folder again (0700) when it was removed meanwhile.
  return std::make_unique<ApplicationStorage>(AppCommand{app_dir()}, session::current()->cryptor, save, read, DeleteKind::Soft);
}
}  // namespace

Config make_config(Unreadable unreadable) {
  if (unreadable == Unreadable::SetAside) return Config::setting_aside_unreadable(AppCommand{app_dir()});
  return Config(AppCommand{app_dir()});
}

std::unique_ptr<ApplicationStorage> make_storage() { return build_storage(SaveKind::Plain, ReadKind::Plain); }
std::unique_ptr<ApplicationStorage> make_query_storage() { return build_storage(SaveKind::Plain, ReadKind::Related); }
std::unique_ptr<ApplicationStorage> make_sync_storage(bool resolve_relations) {
  return build_storage(SaveKind::Sync, resolve_relations ? ReadKind::Related : ReadKind::Plain);
}
std::unique_ptr<ApplicationStorage> make_save_storage() { return build_storage(SaveKind::Plain, ReadKind::Plain); }

}  // namespace qv
