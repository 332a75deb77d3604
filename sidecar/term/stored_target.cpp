#include "term/stored_target.hpp"

#include <system_error>

#include "app/errors.hpp"
#include "core/logging.hpp"
#include "core/pyrules.hpp"
#include "keys/key_error.hpp"
#include "keys/loader.hpp"
#include "term/opener.hpp"
#include "term/wg.hpp"
#include "term/wg_store.hpp"

namespace qv::term {

namespace {

using K = OpenFailed::Kind;

// no_tunnel: the open's failure when the host's tunnel cannot start; the log says why.
OpenFailed no_tunnel(const std::string& name, const char* why) {
  log::get("quorvane.term")->warn("Terminal {} não abriu: {}", name, why);
  return OpenFailed(K::Unreachable, "host_unreachable");
}

// needs_password: the open's failure when a hop has neither a key nor a password.
OpenFailed needs_password(const char* hop) {
  return OpenFailed(K::NeedsPassword, "needs_password", {{"needs_password", true}, {"hop", hop}});
}

// telnet_target: a saved Telnet host: its address, the port of its SSH settings (23 by default),
// the identity's user name and password (the request's password first).
TelnetTarget telnet_target(const Host& host, const OpenRequest& request) {
  auto p = hosts::conn_params(host, request.identity_id);
  TelnetTarget t;
  t.address = p.address;
  ojson cfg = hosts::real(host.ssh_config());
  if (cfg.is_object() && cfg.contains("port") && truthy(cfg["port"]))
    if (auto n = to_int(cfg["port"])) t.port = static_cast<int>(*n);
  t.username = p.username.value_or("");
  t.password = request.password.value_or(p.saved_password.value_or(""));
  if (t.address.empty()) throw OpenFailed(K::HostNotFound, "host_not_found");
  t.name = "telnet host " + str_of(host.json().value("id", ojson())) + " (" + hop_name(t.address, t.port) + ")";
  return t;
}

// startup_snippet: the script of the snippet the host's settings name, when not empty.
std::optional<std::string> startup_snippet(const Host& host) {
  ojson cfg = hosts::real(host.ssh_config());
  if (!cfg.is_object()) return std::nullopt;
  ojson snip = hosts::real(cfg.contains("startup_snippet") ? cfg["startup_snippet"] : ojson());
  if (snip.is_object() && snip.contains("script") && snip["script"].is_string() && !snip["script"].get<std::string>().empty())
    return snip["script"].get<std::string>();
  return std::nullopt;
}

}  // namespace

TelnetOpened open_telnet(const TelnetTarget& t, int cols, int rows) {
  TelnetOpened out;
  try {
    out.channel = std::make_shared<TelnetChannel>(t.address, t.port, cols, rows,
                                                  std::chrono::duration<double>(DIAL_TIMEOUT).count());
  } catch (const ConnectTimeout&) {
    out.failure = TelnetOpened::Failure::Timeout;
    return out;
  } catch (const ResolveError&) {
    out.failure = TelnetOpened::Failure::Unreachable;
    return out;
  } catch (const std::system_error&) {
    out.failure = TelnetOpened::Failure::Unreachable;
    return out;
  }
  if (!t.username.empty()) {
    try {
      out.channel->login(t.username, t.password);
    } catch (const std::exception&) {
      log::get("quorvane.term")->warn("login assistido falhou (sessão segue)");
    }
  }
  return out;
}

StoredTarget stored_target(const OpenRequest& request) {
  StoredTarget target;
  Host host = hosts::resolve_host(request.host_id);
  if (hosts::host_protocol(host) == "telnet") {
    target.telnet = telnet_target(host, request);
    return target;
  }
  SshTarget& plan = target.ssh;
  DialHop& dest = plan.route.dest;
  dest.params = hosts::conn_params(host, request.identity_id);
  if (dest.params.address.empty()) throw OpenFailed(K::HostNotFound, "host_not_found");
  plan.snippet = startup_snippet(host);
  plan.rules = hosts::pf_rules(host.json().contains("id") ? host.json()["id"] : request.host_id);
  if (auto j = hosts::jump_params(host)) plan.route.jump = DialHop{*j, std::nullopt, std::nullopt};
  // The tunnel: the host's own configuration, else the default one when it applies. A default that
  // applies but cannot be read fails the open.
  bool wg_unusable = false;
  try {
    plan.route.wg_config = hosts::wg_config_text(host);
    if (plan.route.wg_config.empty()) {
      std::optional<int64_t> hid;
      if (host.json().contains("id")) hid = to_int(host.json()["id"]);
      plan.route.wg_config = wg_store::default_for_host(hid).value_or("");
    }
  } catch (const wg_store::DefaultUnusable&) {
    wg_unusable = true;
  } catch (const std::exception&) {
    plan.route.wg_config.clear();
  }
  auto& jump = plan.route.jump;
  plan.name = "ssh host " + str_of(host.json().value("id", ojson())) + " (" + hop_name(dest.params.address, dest.params.port) +
              (jump ? " via jump " + hop_name(jump->params.address, jump->params.port)
               : !plan.route.wg_config.empty() || wg_unusable ? " via WireGuard" : "") + ")";
  // A tunnel whose program is missing can never start: the open fails here, before any credential
  // is asked for, instead of after the user typed a password.
  if (!jump && !plan.route.wg_config.empty() && !wg::resolve_wireproxy())
    throw no_tunnel(plan.name, "túnel WireGuard: binário wireproxy não encontrado");
  dest.password = request.password ? request.password : dest.params.saved_password;
  plan.accepted = request.accepted;
  if (request.accept_host_key) plan.accepted.insert(host_spec(dest.params.address, dest.params.port));
  plan.accepted_fps = request.accepted_fps;
  plan.cols = request.cols;
  plan.rows = request.rows;
  if (dest.params.pkey_pem) dest.key = load_pkey(*dest.params.pkey_pem, request.key_passphrase);
  if (!dest.key && !dest.password) throw needs_password("dest");
  if (jump) {
    if (jump->params.pkey_pem) {
      try {
        jump->key = load_pkey(*jump->params.pkey_pem, request.jump_key_passphrase);
      } catch (const KeyError& e) {
        if (e.kind != KeyError::Kind::PassphraseRequired) throw;
        throw OpenFailed(K::KeyPassphrase, "key_passphrase_required", {{"hop", "jump"}});
      }
    }
    jump->password = request.jump_password ? request.jump_password : jump->params.saved_password;
    if (!jump->key && !jump->password) throw needs_password("jump");
  }
  if (wg_unusable && !jump)
    throw no_tunnel(plan.name, "configuração WireGuard padrão ilegível");
  return target;
}

}  // namespace qv::term
