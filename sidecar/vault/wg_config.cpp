#include "vault/wg_config.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/egress.hpp"
#include "core/logging.hpp"
#include "core/pyrules.hpp"

namespace qv::wg {

namespace {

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

// GuardVerdicts: the outbound guard's answers for the distinct Endpoint hosts of one check, filled
// by worker threads. Shared with them, so that a worker still waiting on a resolver after the
// deadline finds it alive; a late answer is dropped.
struct GuardVerdicts {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> hosts;
  std::vector<std::optional<std::string>> reasons;  // per host once answered: "" when allowed
  size_t next = 0;                                  // the next host a worker takes
  size_t answered = 0;
};

void guard_worker(const std::shared_ptr<GuardVerdicts>& v) {
  for (;;) {
    size_t i;
    {
      std::lock_guard lk(v->mu);
      if (v->next >= v->hosts.size()) return;
      i = v->next++;
    }
    std::string reason;
    try {
      assert_wg_endpoint(v->hosts[i]);
    } catch (const EgressDenied& e) {
      reason = e.reason.empty() ? "wg_blocked_host" : e.reason;
    }
    std::lock_guard lk(v->mu);
    v->reasons[i] = std::move(reason);
    ++v->answered;
    v->cv.notify_all();
  }
}

// guard_verdicts: the guard's answer for each host (none for a host not answered within deadline_s).
std::vector<std::optional<std::string>> guard_verdicts(const std::vector<std::string>& hosts, double deadline_s) {
  auto v = std::make_shared<GuardVerdicts>();
  v->hosts = hosts;
  v->reasons.resize(hosts.size());
  size_t workers = std::min(hosts.size(), MAX_PARALLEL_RESOLVES);
  for (size_t i = 0; i < workers; ++i) std::thread(guard_worker, v).detach();
  std::unique_lock lk(v->mu);
  v->cv.wait_for(lk, std::chrono::duration<double>(deadline_s), [&] { return v->answered == v->hosts.size(); });
  v->next = v->hosts.size();  // no worker starts another name
  return v->reasons;
}

}  // namespace

void validate_wg_quick(std::string_view text, double deadline_s) {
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
  std::vector<std::string> distinct;
  std::vector<size_t> slot(hosts.size());
  for (size_t i = 0; i < hosts.size(); ++i) {
    auto at = std::find(distinct.begin(), distinct.end(), hosts[i]);
    slot[i] = size_t(at - distinct.begin());
    if (at == distinct.end()) distinct.push_back(hosts[i]);
  }
  auto reasons = guard_verdicts(distinct, deadline_s);
  for (size_t i = 0; i < hosts.size(); ++i) {
    const auto& reason = reasons[slot[i]];
    if (reason && !reason->empty() && *reason != "wg_dns_failed")
      throw WgError("Endpoint WG recusado pela política de egress (" + *reason + ")");
    if (!reason || *reason == "wg_dns_failed")
      log::get("quorvane.term")->debug("WG Endpoint não resolvível na ingestão — validação adiada p/ conexão");
  }
}

}  // namespace qv::wg
