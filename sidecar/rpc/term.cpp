// The term namespace: opening terminals (stored hosts, Telnet, local shells), resizing and closing
// them. Openers build a channel, register a session and answer with its data-channel credentials.
#include "rpc/term.hpp"

#include <system_error>

#include "core/logging.hpp"
#include "core/pyrules.hpp"
#include "core/random.hpp"
#include "rpc/handlers.hpp"
#include "term/bridge.hpp"
#include "term/local.hpp"
#include "term/server.hpp"
#include "term/ssh/connection.hpp"
#include "term/ssh/hostkeys.hpp"
#include "term/stored_target.hpp"
#include "term/wg.hpp"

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


// telnet_session: connects on the worker pool, signs in when a user name is known, registers.
awaitable<ojson> telnet_session(qv::term::TelnetTarget t, const ojson& params) {
  int cols = size_param(params, "cols", 80);
  int rows = size_param(params, "rows", 24);
  // The connect's failures come back as a value: nothing is thrown across the wait.
  auto connect = [t, cols, rows] { return qv::term::open_telnet(t, cols, rows); };
  std::string name = t.name.empty() ? "telnet " + qv::term::hop_name(t.address, t.port) : t.name;
  logger()->info("Terminal {}: conectando", name);
  qv::term::TelnetOpened got = co_await run_blocking(std::move(connect));
  using F = qv::term::TelnetOpened::Failure;
  if (got.failure == F::Timeout) {
    logger()->warn("Terminal {} não abriu: tempo de conexão esgotado", name);
    throw RpcError(ERR_CONNECT_TIMEOUT, "connect_timeout");
  }
  if (got.failure == F::Unreachable) {
    logger()->warn("Terminal {} não abriu: endereço inalcançável (nome, rede ou porta)", name);
    throw RpcError(ERR_HOST_UNREACHABLE, "host_unreachable");
  }
  Opened o;
  o.name = name;
  o.kind = "telnet";
  o.channel = got.channel;
  o.cols = cols;
  o.rows = rows;
  co_return register_opened(std::move(o), "connection_failed");
}

awaitable<ojson> open_telnet(const ojson& params) {
  require_sign_in(SIGNED_IN);
  qv::term::TelnetTarget t;
  t.address = strip(param::any_text(params, "address"));
  if (t.address.empty()) throw RpcError(ERR_HOST_NOT_FOUND, "host_not_found");
  t.port = size_param(params, "port", qv::term::TELNET_PORT);
  t.username = param::any_text(params, "username");
  t.password = param::any_text(params, "password");
  co_return co_await telnet_session(std::move(t), params);
}


// The connect sequence's result: what it opened, or the failure as an error for the page.
struct SshOutcome {
  std::optional<qv::term::SshOpened> opened;
  std::optional<RpcError> error;
  std::string cause;  // for the log: the failure's kind and the step where it happened
};

// text_or_none: the member written as text; none when that is empty.
std::optional<std::string> text_or_none(const ojson& params, const char* key) {
  std::string t = param::any_text(params, key);
  if (t.empty()) return std::nullopt;
  return t;
}

// fail_at: the error table of term.open for a failure of the connect sequence at hop.
RpcError fail_at(std::exception_ptr ep, const qv::term::SshTarget& plan, const std::string& hop) {
  const auto& d = plan.route.dest.params;
  const auto& h = hop == "jump" && plan.route.jump ? plan.route.jump->params : d;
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
    const qv::term::DialHop& failed = hop == "jump" && plan.route.jump ? *plan.route.jump : plan.route.dest;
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

// fail_of: the page's error for a failed sequence; a shell that could not open on an authenticated
// destination is a failed connection, whatever the server said.
RpcError fail_of(const qv::term::DialFailed& f, const qv::term::SshTarget& plan) {
  if (f.hop != qv::term::SHELL_STEP) return fail_at(f.cause, plan, f.hop);
  RpcError e = fail_at(f.cause, plan, "dest");
  if (e.code == ERR_HOST_KEY_UNKNOWN || e.code == ERR_NEEDS_PASSWORD) return RpcError(ERR_HOST_UNREACHABLE, "connection_failed");
  return e;
}

// connect_blocking: the connect sequence, on a worker thread. Never throws.
SshOutcome connect_blocking(const qv::term::SshTarget& plan) {
  SshOutcome out;
  try {
    out.opened = qv::term::open_ssh(plan);
  } catch (const qv::term::DialFailed& f) {
    out.error = fail_of(f, plan);
    out.cause = qv::term::failure_kind(f.cause) + " em " + f.step;
  }
  return out;
}

// open_request: what the page adds to the stored host.
qv::term::OpenRequest open_request(const ojson& params) {
  qv::term::OpenRequest r;
  r.host_id = param::member(params, "host_id");
  r.identity_id = param::member(params, "identity_id");
  r.password = text_or_none(params, "password");
  r.key_passphrase = text_or_none(params, "key_passphrase");
  r.jump_password = text_or_none(params, "jump_password");
  r.jump_key_passphrase = text_or_none(params, "jump_key_passphrase");
  const ojson& acc = param::member(params, "accepted_hosts");
  if (acc.is_array())
    for (auto& a : acc)
      if (a.is_string()) r.accepted.insert(a.get<std::string>());
  r.accept_host_key = param::flag(params, "accept_host_key");
  const ojson& fps = param::member(params, "accepted_fingerprints");
  if (fps.is_object())
    for (auto& [kh_name, fp] : fps.items())
      if (fp.is_string()) r.accepted_fps[kh_name] = fp.get<std::string>();
  r.cols = size_param(params, "cols", 80);
  r.rows = size_param(params, "rows", 24);
  return r;
}

// target_of: the stored host's target, on a worker thread; a refusal as the page's error.
qv::term::StoredTarget target_of(const qv::term::OpenRequest& request) {
  using K = qv::term::OpenRefused::Kind;
  try {
    return qv::term::stored_target(request);
  } catch (const qv::term::OpenRefused& e) {
    switch (e.kind) {
      case K::NoAddress:
        throw RpcError(ERR_HOST_NOT_FOUND, "host_not_found");
      case K::NoTunnel:
        logger()->warn("Terminal {} não abriu: {}", e.name, e.reason);
        throw RpcError(ERR_HOST_UNREACHABLE, "host_unreachable");
      case K::NeedsPassword:
        throw RpcError(ERR_NEEDS_PASSWORD, "needs_password", ojson{{"needs_password", true}, {"hop", e.hop}});
      case K::JumpPassphrase:
        throw RpcError(ERR_KEY_PASSPHRASE, "key_passphrase_required", ojson{{"hop", e.hop}});
    }
    throw;
  }
}

awaitable<ojson> open_stored(const ojson& params) {
  require_sign_in(SIGN_IN);
  auto read = [request = open_request(params)] { return target_of(request); };
  qv::term::StoredTarget target = co_await run_blocking(std::move(read));
  if (target.telnet) co_return co_await telnet_session(std::move(*target.telnet), params);
  const qv::term::SshTarget& plan = target.ssh;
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
  qv::term::SshOpened& opened = *got.opened;
  o.channel = std::make_shared<qv::term::SshTerminal>(opened.channel);
  o.client = std::make_shared<SshPart>(opened.dialed.conn);
  if (opened.dialed.jump) o.jump_client = std::make_shared<SshPart>(opened.dialed.jump);
  if (opened.dialed.tunnel) o.wg = std::make_shared<qv::term::TunnelPart>(opened.dialed.tunnel);
  o.forwards = opened.forwards.parts();
  o.forward_statuses = opened.forwards.statuses_json();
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
