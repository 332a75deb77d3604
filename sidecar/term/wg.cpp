#include "term/wg.hpp"

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <system_error>

#include "core/files.hpp"
#include "core/logging.hpp"
#include "core/pyrules.hpp"
#include "egress.hpp"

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

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The sections a configuration may hold; anything else (listeners, tunnels) is refused.
bool only_interface_and_peer(const std::vector<std::string>& lines) {
  for (const auto& raw : lines) {
    std::string line = strip(raw);
    if (line.empty() || line[0] != '[') continue;
    auto close = line.find(']');
    if (close == std::string::npos) return false;
    std::string name = lower(strip(std::string_view(line).substr(1, close - 1)));
    std::string after = strip(std::string_view(line).substr(close + 1));
    if (!after.empty() && after[0] != '#' && after[0] != ';') return false;
    if (name != "interface" && name != "peer") return false;
  }
  return true;
}

// endpoint_host: the host of one Endpoint value ("[v6]:port", "host:port" or "host"); empty for none.
std::string endpoint_host(std::string_view value) {
  std::string v = strip(value);
  if (v.empty()) return "";
  if (v[0] == '[') {
    auto close = v.find(']');
    if (close == std::string::npos) return "";
    return v.substr(1, close - 1);
  }
  if (auto colon = v.rfind(':'); colon != std::string::npos) return v.substr(0, colon);
  return v;
}

}  // namespace

void validate_wg_quick(std::string_view text) {
  if (strip(text).empty()) throw WgError("config WG vazia");
  if (text.size() > MAX_CONFIG_BYTES) throw WgError("config WG grande demais");
  std::string low = lower(text);
  if (low.find("[interface]") == std::string::npos || low.find("[peer]") == std::string::npos)
    throw WgError("config WG sem [Interface]/[Peer]");
  auto lines = splitlines(text);
  if (!only_interface_and_peer(lines))
    throw WgError("config WG com seção não permitida (apenas [Interface] e [Peer])");
  if (low.find("privatekey") == std::string::npos) throw WgError("config WG sem PrivateKey");
  if (low.find("endpoint") == std::string::npos) throw WgError("config WG sem Endpoint no [Peer]");
  std::vector<std::string> hosts;
  for (const auto& raw : lines) {
    std::string line = strip(raw);
    if (line.find('=') == std::string::npos || !starts_with(lower(line), "endpoint")) continue;
    std::string host = endpoint_host(std::string_view(line).substr(line.find('=') + 1));
    if (host.empty()) throw WgError("Endpoint do [Peer] sem host válido");
    hosts.push_back(std::move(host));
  }
  if (hosts.empty()) throw WgError("Endpoint do [Peer] sem host válido");
  for (const auto& host : hosts) {
    try {
      assert_wg_endpoint(host);
    } catch (const EgressDenied& e) {
      if (e.reason != "wg_dns_failed") throw WgError("Endpoint WG recusado pela política de egress (" + e.reason + ")");
      log::get("quorvane.term")->debug("WG Endpoint não resolvível na ingestão — validação adiada p/ conexão");
    }
  }
}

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
