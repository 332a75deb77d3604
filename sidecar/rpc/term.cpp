// The term namespace: opening terminals (stored hosts, Telnet, local shells), resizing and closing
// them. Openers build a channel, register a session and answer with its data-channel credentials.
#include "rpc/term.hpp"

#include <system_error>

#include "core/logging.hpp"
#include "core/pyrules.hpp"
#include "core/random.hpp"
#include "rpc/handlers.hpp"
#include "app/appenv.hpp"
#include "core/storage.hpp"
#include "term/bridge.hpp"
#include "term/forward.hpp"
#include "term/host_params.hpp"
#include "term/ssh/hostkeys.hpp"
#include "term/ssh/connection.hpp"
#include "term/wg.hpp"
#include "term/wg_store.hpp"
#include "term/local.hpp"
#include "term/server.hpp"
#include "term/telnet.hpp"

namespace qv::rpc::term_ns {

namespace {
log::Logger logger() { return log::get("quorvane.term"); }
}  // namespace

void SshPart::close() noexcept {
  try {
    if (conn) conn->close();
  } catch (...) {
  }
}

ojson register_opened(Opened o, const std::string& failure_message) {
  auto undo = [&o] {
    for (auto& f : o.forwards)
      if (f) f->close();
    try {
      if (o.channel) o.channel->close();
    } catch (const std::exception&) {
    }
    for (auto* p : {&o.client, &o.jump_client, &o.wg})
      if (*p) (*p)->close();
  };
  auto s = std::make_shared<qv::term::Session>();
  try {
    s->session_id = urlsafe_token(16);
    s->ws_token = urlsafe_token(32);
    o.channel->setblocking(false);
    s->fd = o.channel->fileno();
    s->kind = o.kind;
    s->name = o.name;
    s->client = o.client;
    s->channel = o.channel;
    s->cols = o.cols;
    s->rows = o.rows;
    s->jump_client = o.jump_client;
    s->wg = o.wg;
    s->forwards = o.forwards;
    qv::term::register_session(s);
    qv::term::start_orphan_timer(s, qv::term::ORPHAN_TIMEOUT);
  } catch (const std::exception&) {
    if (qv::term::get(s->session_id) == s) {
      s->closed = true;
      qv::term::schedule_teardown(s->session_id);
    }
    undo();
    logger()->warn("Terminal {} não abriu: {} (registro da sessão falhou)", o.name, failure_message);
    throw RpcError(ERR_HOST_UNREACHABLE, failure_message);
  }
  logger()->info("Terminal {} conectado (sessão {})", s->name, s->session_id);
  ojson r = ojson::object();
  r["session_id"] = s->session_id;
  r["ws_url"] = qv::term::ws_url();
  r["ws_token"] = s->ws_token;
  r["forwards"] = o.forward_statuses;
  return r;
}

}  // namespace qv::rpc::term_ns

namespace qv::rpc {

namespace {

using namespace term_ns;

// id_text: a session id from the page; anything but text names no session.
std::string id_text(const ojson& v) { return v.is_string() ? v.get<std::string>() : ""; }

// size_param: a terminal dimension or port: the member as an integer; def when it does not convert
// or is not a positive int.
int size_param(const ojson& params, const char* key, int def) {
  int64_t n = param::integer(params, key, def);
  if (n <= 0 || n > INT32_MAX) return def;
  return static_cast<int>(n);
}

awaitable<ojson> open_local(const ojson& params) {
  require_sign_in(SIGNED_IN);
  int cols = size_param(params, "cols", 80);
  int rows = size_param(params, "rows", 24);
  // Starting the shell waits until the child has executed it, tens of milliseconds on a busy machine:
  // it runs on the worker pool. A failure comes back as no channel: nothing is thrown across the wait.
  auto spawn = [cols, rows]() -> std::shared_ptr<qv::term::TerminalChannel> {
    try {
      return qv::term::LocalChannel(cols, rows);
    } catch (const std::exception&) {
      return nullptr;
    }
  };
  Opened o;
  o.name = "local";
  o.channel = co_await run_blocking(std::move(spawn));
  if (!o.channel) {
    logger()->warn("Terminal local não abriu: o shell não iniciou");
    throw RpcError(ERR_HOST_UNREACHABLE, "local_shell_failed");
  }
  o.kind = "local";
  o.cols = cols;
  o.rows = rows;
  co_return register_opened(std::move(o), "local_shell_failed");
}

struct TelnetTarget {
  std::string address;
  int port = TELNET_DEFAULT_PORT;
  std::string username, password;
  std::string name;  // the log's name: "telnet " and the host id (for a stored host), address and port
};

// hop_name: address and port as the log writes them.
std::string hop_name(const std::string& address, int port) {
  return (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

// telnet_session: connects on the worker pool, signs in when a user name is known, registers.
awaitable<ojson> telnet_session(TelnetTarget t, const ojson& params) {
  int cols = size_param(params, "cols", 80);
  int rows = size_param(params, "rows", 24);
  struct Outcome {
    std::shared_ptr<qv::term::TelnetChannel> ch;
    int failure = 0;  // 1 time-out, 2 unreachable
  };
  // The connect's failures come back as a value: nothing is thrown across the wait.
  auto connect = [t, cols, rows]() -> Outcome {
    Outcome out;
    try {
      out.ch = std::make_shared<qv::term::TelnetChannel>(t.address, t.port, cols, rows, CONNECT_TIMEOUT);
    } catch (const qv::term::ConnectTimeout&) {
      out.failure = 1;
      return out;
    } catch (const qv::term::ResolveError&) {
      out.failure = 2;
      return out;
    } catch (const std::system_error&) {
      out.failure = 2;
      return out;
    }
    if (!t.username.empty()) {
      try {
        out.ch->login(t.username, t.password);
      } catch (const std::exception&) {
        log::get("quorvane.term")->warn("login assistido falhou (sessão segue)");
      }
    }
    return out;
  };
  std::string name = t.name.empty() ? "telnet " + hop_name(t.address, t.port) : t.name;
  logger()->info("Terminal {}: conectando", name);
  Outcome got = co_await run_blocking(std::move(connect));
  auto ch = got.ch;
  int failure = got.failure;
  if (failure) {
    logger()->warn("Terminal {} não abriu: {}", name,
                   failure == 1 ? "tempo de conexão esgotado" : "endereço inalcançável (nome, rede ou porta)");
  }
  if (failure == 1) throw RpcError(ERR_CONNECT_TIMEOUT, "connect_timeout");
  if (failure == 2) throw RpcError(ERR_HOST_UNREACHABLE, "host_unreachable");
  Opened o;
  o.name = name;
  o.kind = "telnet";
  o.channel = ch;
  o.cols = cols;
  o.rows = rows;
  co_return register_opened(std::move(o), "connection_failed");
}

awaitable<ojson> open_telnet(const ojson& params) {
  require_sign_in(SIGNED_IN);
  TelnetTarget t;
  t.address = strip(param::any_text(params, "address"));
  if (t.address.empty()) throw RpcError(ERR_HOST_NOT_FOUND, "host_not_found");
  t.port = size_param(params, "port", TELNET_DEFAULT_PORT);
  t.username = param::any_text(params, "username");
  t.password = param::any_text(params, "password");
  co_return co_await telnet_session(std::move(t), params);
}

// SshTerminal: an SSH shell channel behind the terminal channel contract.
class SshTerminal final : public qv::term::TerminalChannel {
 public:
  explicit SshTerminal(std::shared_ptr<qv::term::SshChannel> ch) : ch_(std::move(ch)) {}
  int fileno() override { return ch_->fileno(); }
  void setblocking(bool flag) override { ch_->setblocking(flag); }
  void settimeout(double seconds) override { ch_->settimeout(seconds < 0 ? std::nullopt : std::optional(seconds)); }
  std::string recv(size_t n) override {
    try {
      return ch_->recv(n);
    } catch (const qv::term::ChannelTimeout&) {
      throw qv::term::WouldBlock();
    }
  }
  size_t send(std::string_view data) override {
    try {
      return ch_->send(data);
    } catch (const qv::term::ChannelTimeout&) {
      return 0;
    }
  }
  void resize_pty(int width, int height) override { ch_->resize_pty(width, height); }
  void close() override { ch_->close(); }
  bool exit_status_ready() override { return ch_->exit_status_ready(); }
  int recv_exit_status() override { return ch_->recv_exit_status(); }

 private:
  std::shared_ptr<qv::term::SshChannel> ch_;
};

// TunnelPart: a tunnel as a part of a session.
struct TunnelPart final : qv::term::Part {
  explicit TunnelPart(std::shared_ptr<qv::term::wg::WgTunnel> t) : tunnel(std::move(t)) {}
  void close() noexcept override {
    if (tunnel) tunnel->stop();
  }
  std::shared_ptr<qv::term::wg::WgTunnel> tunnel;
};

struct Hop {
  qv::term::hosts::ConnParams params;
  std::optional<std::string> password;
  std::optional<qv::term::SshKey> key;
};

// What the connect sequence needs, all resolved before any network traffic.
struct SshPlan {
  Hop dest;
  std::optional<Hop> jump;
  std::string wg_config;
  bool wg_unusable = false;
  std::set<std::string> accepted;
  std::map<std::string, std::string> accepted_fps;
  std::optional<std::string> snippet;
  std::vector<ojson> rules;
  int cols = 80, rows = 24;
  std::string name;  // the log's name: host id, destination and the way there
};

// The connect sequence's result: the parts built, or the failure as an error for the page.
struct SshOutcome {
  std::shared_ptr<qv::term::SshConnection> conn, jump;
  std::shared_ptr<qv::term::SshChannel> channel;
  std::shared_ptr<qv::term::wg::WgTunnel> tunnel;
  qv::term::forwarding::Started forwards;
  std::optional<RpcError> error;
  std::string cause;  // for the log: the failure's kind and the hop where it happened
};

// text_or_none: the member written as text; none when that is empty.
std::optional<std::string> text_or_none(const ojson& params, const char* key) {
  std::string t = param::any_text(params, key);
  if (t.empty()) return std::nullopt;
  return t;
}

// fail_of: the error table of term.open for a failure of the connect sequence at hop.
RpcError fail_of(std::exception_ptr ep, const SshPlan& plan, const std::string& hop) {
  const auto& d = plan.dest.params;
  const auto& h = hop == "jump" && plan.jump ? plan.jump->params : d;
  ojson dest_hp = {{"host", d.address}, {"port", d.port}};
  try {
    std::rethrow_exception(ep);
  } catch (const qv::term::HostKeyUnknown& e) {
    ojson data = {{"fingerprint", e.fingerprint}, {"key_type", e.key_type}, {"host", h.address},
                  {"host_spec", qv::term::host_spec(h.address, h.port)}, {"hop", hop}};
    return RpcError(ERR_HOST_KEY_UNKNOWN, "host_key_unknown", data);
  } catch (const qv::term::HostKeyMismatch& e) {
    ojson data = {{"expected_fp", e.expected_fp}, {"got_fp", e.got_fp}, {"host", h.address},
                  {"host_spec", qv::term::host_spec(h.address, h.port)}, {"hop", hop}};
    return RpcError(ERR_HOST_KEY_MISMATCH, "host_key_mismatch", data);
  } catch (const qv::term::SshError& e) {
    using K = qv::term::SshError::Kind;
    const Hop& failed = hop == "jump" && plan.jump ? *plan.jump : plan.dest;
    switch (e.kind) {
      case K::Auth:
        if (!failed.password) {
          ojson data = {{"needs_password", true}, {"hop", hop}};
          return RpcError(ERR_NEEDS_PASSWORD, "needs_password", data);
        } else {
          ojson data = {{"hop", hop}};
          return RpcError(ERR_AUTH_FAILED, "auth_failed", data);
        }
      case K::Timeout:
        return RpcError(ERR_CONNECT_TIMEOUT, "connect_timeout", dest_hp);
      case K::Dns: {
        ojson data = {{"host", d.address}};
        return RpcError(ERR_HOST_UNREACHABLE, "dns_error", data);
      }
      case K::Refused:
        return RpcError(ERR_HOST_UNREACHABLE, "connection_refused", dest_hp);
      case K::Os:
        return RpcError(ERR_HOST_UNREACHABLE, "host_unreachable", dest_hp);
      default:
        return RpcError(ERR_HOST_UNREACHABLE, "connection_failed");
    }
  } catch (const qv::term::ChannelTimeout&) {
    return RpcError(ERR_CONNECT_TIMEOUT, "connect_timeout", dest_hp);
  } catch (const qv::term::wg::WgError&) {
    return RpcError(ERR_HOST_UNREACHABLE, "host_unreachable");
  } catch (const std::system_error&) {
    return RpcError(ERR_HOST_UNREACHABLE, "host_unreachable", dest_hp);
  } catch (const RpcError& e) {
    return e;
  } catch (const std::exception&) {
    return RpcError(ERR_HOST_UNREACHABLE, "connection_failed");
  }
}

// cause_of: a failure of the connect sequence told by its kind, for the log (never an exception's own
// text, which may quote a server; the tunnel's texts are fixed and carry nothing secret).
std::string cause_of(std::exception_ptr ep, const std::string& where) {
  std::string what;
  try {
    std::rethrow_exception(ep);
  } catch (const qv::term::HostKeyUnknown&) {
    what = "chave de host desconhecida";
  } catch (const qv::term::HostKeyMismatch&) {
    what = "chave de host diferente da confiada";
  } catch (const qv::term::SshError& e) {
    using K = qv::term::SshError::Kind;
    switch (e.kind) {
      case K::Timeout: what = "tempo esgotado"; break;
      case K::Dns: what = "nome não resolvido"; break;
      case K::Refused: what = "conexão recusada"; break;
      case K::Os:
        what = "erro de rede" + (e.sys_errno ? " (" + std::error_code(e.sys_errno, std::generic_category()).message() + ")"
                                              : std::string());
        break;
      case K::Auth: what = "autenticação recusada"; break;
      case K::ChannelOpen: what = "canal recusado pelo servidor"; break;
      case K::Request: what = "pedido recusado pelo servidor (pty/shell)"; break;
      case K::Lost: what = "transporte caiu"; break;
      default: what = "falha do protocolo SSH"; break;
    }
  } catch (const qv::term::ChannelTimeout&) {
    what = "tempo esgotado";
  } catch (const qv::term::wg::WgError& e) {
    what = std::string("túnel WireGuard: ") + e.what();
  } catch (const std::system_error& e) {
    what = "erro do sistema (" + e.code().message() + ")";
  } catch (const RpcError& e) {
    what = e.what();
  } catch (const std::exception&) {
    what = "falha inesperada";
  }
  return what + " em " + where;
}

qv::term::ConnectOptions hop_options(const Hop& hop, const std::shared_ptr<qv::term::HostKeyPolicy>& policy) {
  auto o = qv::term::hosts::client_options(policy);
  o.host = hop.params.address;
  o.port = hop.params.port;
  o.username = hop.params.username.value_or("");
  o.password = hop.password;
  o.key = hop.key;
  auto limit = std::chrono::milliseconds(static_cast<long>(CONNECT_TIMEOUT * 1000));
  o.connect_timeout = o.banner_timeout = o.auth_timeout = limit;
  o.keepalive = std::chrono::seconds(15);
  return o;
}

// connect_blocking: the connect sequence, on a worker thread. Never throws.
SshOutcome connect_blocking(const SshPlan& plan) {
  SshOutcome out;
  auto policy = std::make_shared<qv::term::ScopedAcceptPolicy>(plan.accepted, plan.accepted_fps);
  auto limit = std::chrono::milliseconds(static_cast<long>(CONNECT_TIMEOUT * 1000));
  auto undo = [&out] {
    if (out.conn) out.conn->close();
    if (out.jump) out.jump->close();
    if (out.tunnel) out.tunnel->stop();
  };
  int sock = -1;
  if (plan.jump) {
    try {
      out.jump = qv::term::SshConnection::connect(hop_options(*plan.jump, policy));
      sock = out.jump->open_tunnel(plan.dest.params.address, plan.dest.params.port, limit);
    } catch (...) {
      out.error = fail_of(std::current_exception(), plan, "jump");
      out.cause = cause_of(std::current_exception(), "jump " + hop_name(plan.jump->params.address, plan.jump->params.port));
      undo();
      return out;
    }
  } else if (!plan.wg_config.empty()) {
    try {
      out.tunnel = std::make_shared<qv::term::wg::WgTunnel>();
      out.tunnel->start(plan.wg_config);
      sock = out.tunnel->dial(plan.dest.params.address, plan.dest.params.port, CONNECT_TIMEOUT);
    } catch (...) {
      out.error = fail_of(std::current_exception(), plan, "dest");
      out.cause = cause_of(std::current_exception(), "túnel até " + hop_name(plan.dest.params.address, plan.dest.params.port));
      undo();
      return out;
    }
  }
  try {
    auto o = hop_options(plan.dest, policy);
    o.sock = sock;
    out.conn = qv::term::SshConnection::connect(o);
  } catch (...) {
    out.error = fail_of(std::current_exception(), plan, "dest");
    out.cause = cause_of(std::current_exception(), hop_name(plan.dest.params.address, plan.dest.params.port));
    undo();
    return out;
  }
  try {
    out.channel = out.conn->open_shell("xterm-256color", plan.cols, plan.rows, limit);
  } catch (...) {
    out.error = fail_of(std::current_exception(), plan, "dest");
    out.cause = cause_of(std::current_exception(), "shell de " + hop_name(plan.dest.params.address, plan.dest.params.port));
    if (out.error->code == ERR_HOST_KEY_UNKNOWN || out.error->code == ERR_NEEDS_PASSWORD)
      out.error = RpcError(ERR_HOST_UNREACHABLE, "connection_failed");
    undo();
    return out;
  }
  if (plan.snippet) {
    std::string text = *plan.snippet;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    text += "\n";
    try {
      std::string_view rest(text);
      while (!rest.empty()) {
        size_t n = out.channel->send(rest);
        if (n == 0) break;  // the rest is dropped
        rest.remove_prefix(n);
      }
    } catch (const std::exception&) {
      log::get("quorvane.term")->warn("startup_snippet falhou (sessão segue)");
    }
  }
  if (!plan.rules.empty()) out.forwards = qv::term::forwarding::start_all(out.conn, plan.rules);
  return out;
}

// StoredTarget: what term.open reaches, read from the store: a Telnet target or an SSH plan.
struct StoredTarget {
  std::optional<TelnetTarget> telnet;
  SshPlan plan;
};

// plan_stored: the host and everything its connect needs (store reads, key loading), on a worker
// thread. Throws RpcError for the page.
StoredTarget plan_stored(const ojson& params) {
  namespace hosts = qv::term::hosts;
  StoredTarget target;
  const ojson& host_id = param::member(params, "host_id");
  Host host = hosts::resolve_host(host_id);
  if (hosts::host_protocol(host) == "telnet") {
    // A saved Telnet host: its address, the port of its SSH settings (23 by default), the identity's
    // user name and password.
    auto p = hosts::conn_params(host, param::member(params, "identity_id"));
    TelnetTarget t;
    t.address = p.address;
    ojson cfg = hosts::real(host.ssh_config());
    t.port = TELNET_DEFAULT_PORT;
    if (cfg.is_object() && cfg.contains("port") && truthy(cfg["port"]))
      if (auto n = to_int(cfg["port"])) t.port = static_cast<int>(*n);
    t.username = p.username.value_or("");
    t.password = text_or_none(params, "password").value_or(p.saved_password.value_or(""));
    if (t.address.empty()) throw RpcError(ERR_HOST_NOT_FOUND, "host_not_found");
    t.name = "telnet host " + str_of(host.json().value("id", ojson())) + " (" + hop_name(t.address, t.port) + ")";
    target.telnet = std::move(t);
    return target;
  }
  SshPlan& plan = target.plan;
  plan.dest.params = hosts::conn_params(host, param::member(params, "identity_id"));
  if (plan.dest.params.address.empty()) throw RpcError(ERR_HOST_NOT_FOUND, "host_not_found");
  ojson cfg = hosts::real(host.ssh_config());
  if (cfg.is_object()) {
    ojson snip = hosts::real(cfg.contains("startup_snippet") ? cfg["startup_snippet"] : ojson());
    if (snip.is_object() && snip.contains("script") && snip["script"].is_string() &&
        !snip["script"].get<std::string>().empty())
      plan.snippet = snip["script"].get<std::string>();
  }
  plan.rules = hosts::pf_rules(host.json().contains("id") ? host.json()["id"] : host_id);
  if (auto j = hosts::jump_params(host)) plan.jump = Hop{*j, std::nullopt, std::nullopt};
  // The tunnel: the host's own configuration, else the default one when it applies. A default that
  // applies but cannot be read fails the open: a tunnelled host is never dialled directly.
  try {
    plan.wg_config = hosts::wg_config_text(host);
    if (plan.wg_config.empty()) {
      std::optional<int64_t> hid;
      if (host.json().contains("id")) hid = to_int(host.json()["id"]);
      plan.wg_config = qv::wg_store::default_for_host(hid).value_or("");
    }
  } catch (const qv::wg_store::DefaultUnusable&) {
    plan.wg_unusable = true;
  } catch (const std::exception&) {
    plan.wg_config.clear();
  }
  plan.name = "ssh host " + str_of(host.json().value("id", ojson())) + " (" +
              hop_name(plan.dest.params.address, plan.dest.params.port) +
              (plan.jump ? " via jump " + hop_name(plan.jump->params.address, plan.jump->params.port)
               : !plan.wg_config.empty() || plan.wg_unusable ? " via WireGuard" : "") + ")";
  // A tunnel whose program is missing can never start: the open fails here, before any credential
  // is asked for, instead of after the user typed a password.
  if (!plan.jump && !plan.wg_config.empty() && !qv::term::wg::resolve_wireproxy()) {
    logger()->warn("Terminal {} não abriu: túnel WireGuard: binário wireproxy não encontrado", plan.name);
    throw RpcError(ERR_HOST_UNREACHABLE, "host_unreachable");
  }
  plan.dest.password = text_or_none(params, "password");
  if (!plan.dest.password) plan.dest.password = plan.dest.params.saved_password;
  auto passphrase = text_or_none(params, "key_passphrase");
  const ojson& acc = param::member(params, "accepted_hosts");
  if (acc.is_array())
    for (auto& a : acc)
      if (a.is_string()) plan.accepted.insert(a.get<std::string>());
  if (param::flag(params, "accept_host_key"))
    plan.accepted.insert(qv::term::host_spec(plan.dest.params.address, plan.dest.params.port));
  const ojson& fps = param::member(params, "accepted_fingerprints");
  if (fps.is_object())
    for (auto& [kh_name, fp] : fps.items())
      if (fp.is_string()) plan.accepted_fps[kh_name] = fp.get<std::string>();
  plan.cols = size_param(params, "cols", 80);
  plan.rows = size_param(params, "rows", 24);
  if (plan.dest.params.pkey_pem) plan.dest.key = qv::term::load_pkey(*plan.dest.params.pkey_pem, passphrase);
  if (!plan.dest.key && !plan.dest.password) {
    ojson data = {{"needs_password", true}, {"hop", "dest"}};
    throw RpcError(ERR_NEEDS_PASSWORD, "needs_password", data);
  }
  if (plan.jump) {
    auto jpass = text_or_none(params, "jump_key_passphrase");
    if (plan.jump->params.pkey_pem) {
      try {
        plan.jump->key = qv::term::load_pkey(*plan.jump->params.pkey_pem, jpass);
      } catch (const KeyError& e) {
        if (e.kind != KeyError::Kind::PassphraseRequired) throw;
        ojson data = {{"hop", "jump"}};
        throw RpcError(ERR_KEY_PASSPHRASE, "key_passphrase_required", data);
      }
    }
    plan.jump->password = text_or_none(params, "jump_password");
    if (!plan.jump->password) plan.jump->password = plan.jump->params.saved_password;
    if (!plan.jump->key && !plan.jump->password) {
      ojson data = {{"needs_password", true}, {"hop", "jump"}};
      throw RpcError(ERR_NEEDS_PASSWORD, "needs_password", data);
    }
  }
  if (plan.wg_unusable && !plan.jump) {
    logger()->warn("Terminal {} não abriu: configuração WireGuard padrão ilegível", plan.name);
    throw RpcError(ERR_HOST_UNREACHABLE, "host_unreachable");
  }
  return target;
}

awaitable<ojson> open_stored(const ojson& params) {
  require_sign_in(SIGN_IN);
  auto read = [params] { return plan_stored(params); };
  StoredTarget target = co_await run_blocking(std::move(read));
  if (target.telnet) co_return co_await telnet_session(std::move(*target.telnet), params);
  const SshPlan& plan = target.plan;
  logger()->info("Terminal {}: conectando", plan.name);
  auto connect = [plan]() { return connect_blocking(plan); };
  SshOutcome got = co_await run_blocking(std::move(connect));
  if (got.error) {
    logger()->warn("Terminal {} não abriu: {} ({})", plan.name, got.error->what(), got.cause);
    throw *got.error;
  }
  Opened o;
  o.name = plan.name;
  o.kind = "ssh";
  o.channel = std::make_shared<SshTerminal>(got.channel);
  o.client = std::make_shared<SshPart>(got.conn);
  if (got.jump) o.jump_client = std::make_shared<SshPart>(got.jump);
  if (got.tunnel) o.wg = std::make_shared<TunnelPart>(got.tunnel);
  o.forwards = got.forwards.parts();
  o.forward_statuses = got.forwards.statuses_json();
  o.cols = plan.cols;
  o.rows = plan.rows;
  co_return register_opened(std::move(o), "connection_failed");
}

awaitable<ojson> known_hosts(const std::string& action, const ojson& params) {
  require_sign_in(SIGN_IN);
  // The file (and its lock, which connects on worker threads take too) is handled on the pool.
  if (action == "list_known_hosts") {
    auto list = [] { return qv::term::list_known_hosts(); };
    co_return co_await run_blocking(std::move(list));
  }
  std::string name = param::any_text(params, "host");
  auto forget = [name] { return qv::term::forget_host(name); };
  co_return co_await run_blocking(std::move(forget));
}

awaitable<ojson> resize(const ojson& params) {
  auto s = qv::term::get(id_text(param::member(params, "session_id")));
  if (!s) throw RpcError(ERR_UNKNOWN_SESSION, "unknown_session");
  s->cols = size_param(params, "cols", s->cols);
  s->rows = size_param(params, "rows", s->rows);
  try {
    if (s->channel) s->channel->resize_pty(s->cols, s->rows);
  } catch (const std::exception&) {
  }
  ojson r = {{"ok", true}};
  co_return r;
}

awaitable<ojson> close(const ojson& params) {
  co_await qv::term::teardown(id_text(param::member(params, "session_id")));
  ojson r = {{"closed", true}};
  co_return r;
}

}  // namespace

awaitable<ojson> handle_term(std::string action, ojson params) {
  if (action == "open_local") co_return co_await open_local(params);
  if (action == "open_telnet") co_return co_await open_telnet(params);
  if (action == "open") co_return co_await open_stored(params);
  if (action == "resize") co_return co_await resize(params);
  if (action == "close") co_return co_await close(params);
  if (action == "list_known_hosts" || action == "forget_host") co_return co_await known_hosts(action, params);
  throw NotImplemented(action);
}

}  // namespace qv::rpc
