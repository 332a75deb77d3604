#include "term/wg.hpp"

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <system_error>

#include "core/files.hpp"

namespace qv::term::wg {

namespace {

bool usable(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

std::optional<std::filesystem::path> own_folder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe.parent_path();
}

}  // namespace

std::optional<std::filesystem::path> resolve_wireproxy() {
  const char* name = "wireproxy";
  if (auto dir = own_folder(); dir && usable(*dir / name)) return *dir / name;
  if (const char* path = std::getenv("PATH")) {
    std::stringstream ss(path);
    std::string d;
    while (std::getline(ss, d, ':')) {
      if (d.empty()) d = ".";
      if (usable(std::filesystem::path(d) / name)) return std::filesystem::path(d) / name;
    }
  }
  if (auto p = home_dir() / "go" / "bin" / name; usable(p)) return p;
#ifdef QV_DEV_TREE
  if (auto p = std::filesystem::path(QV_DEV_TREE) / "docs/novos/wireguard/spike" / name; usable(p)) return p;
#endif
  return std::nullopt;
}

}  // namespace qv::term::wg
