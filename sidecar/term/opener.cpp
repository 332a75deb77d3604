#include "term/opener.hpp"

#include <system_error>
#include <vector>

#include "core/logging.hpp"
#include "core/random.hpp"
#include "term/bridge.hpp"
#include "term/local.hpp"
#include "term/server.hpp"
#include "term/ssh/connection.hpp"
#include "term/wg.hpp"

namespace qv::term {

namespace {

log::Logger logger() { return log::get("quorvane.term"); }

using K = OpenFailed::Kind;

// Opened: what an opener built, handed to register_opened.
struct Opened {
  std::string kind = "ssh";
  std::string name;  // what the log calls the terminal (host id and address; never a credential)
  std::shared_ptr<TerminalChannel> channel;
  std::shared_ptr<Part> client, jump_client, wg;
  std::vector<std::shared_ptr<Part>> forwards;
  ojson forward_statuses = ojson::array();
  int cols = 80, rows = 24;
};

// register_opened: draws the session's id and token, makes the channel non-blocking, registers the
// session and starts its orphan timer; answers {session_id, ws_url, ws_token, forwards}. On failure
// closes what was opened and raises OpenFailed Unreachable with failure_reason.
ojson register_opened(Opened o, const std::string& failure_reason) {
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
  auto s = std::make_shared<Session>();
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
    register_session(s);
    start_orphan_timer(s, ORPHAN_TIMEOUT);
  } catch (const std::exception&) {
    if (get(s->session_id) == s) {
      s->closed = true;
      schedule_teardown(s->session_id);
    }
    undo();
    logger()->warn("Terminal {} não abriu: {} (registro da sessão falhou)", o.name, failure_reason);
    throw OpenFailed(K::Unreachable, failure_reason);
  }
  logger()->info("Terminal {} conectado (sessão {})", s->name, s->session_id);
  ojson r = ojson::object();
  r["session_id"] = s->session_id;
  r["ws_url"] = ws_url();
  r["ws_token"] = s->ws_token;
  r["forwards"] = o.forward_statuses;
  return r;
}

// failure_at: the connect sequence's failure `ep` at hop ("dest" or "jump") of the plan.
OpenFailed failure_at(std::exception_ptr ep, const SshTarget& plan, const std::string& hop) {
  const DialHop& failed = hop == "jump" && plan.route.jump ? *plan.route.jump : plan.route.dest;
  const auto& d = plan.route.dest.params;
  const auto& h = failed.params;
  ojson dest_hp = {{"host", d.address}, {"port", d.port}};
  try {
    std::rethrow_exception(ep);
  } catch (const HostKeyUnknown& e) {
    ojson data = {{"fingerprint", e.fingerprint}, {"key_type", e.key_type}, {"host", h.address},
                  {"host_spec", host_spec(h.address, h.port)}, {"hop", hop}};
    return OpenFailed(K::HostKeyUnknown, "host_key_unknown", data);
  } catch (const HostKeyMismatch& e) {
    ojson data = {{"expected_fp", e.expected_fp}, {"got_fp", e.got_fp}, {"host", h.address},
                  {"host_spec", host_spec(h.address, h.port)}, {"hop", hop}};
    return OpenFailed(K::HostKeyMismatch, "host_key_mismatch", data);
  } catch (const SshError& e) {
    using S = SshError::Kind;
    switch (e.kind) {
      case S::Auth:
        if (!failed.password) return OpenFailed(K::NeedsPassword, "needs_password", {{"needs_password", true}, {"hop", hop}});
        return OpenFailed(K::AuthFailed, "auth_failed", {{"hop", hop}});
      case S::Timeout:
        return OpenFailed(K::Timeout, "connect_timeout", dest_hp);
      case S::Dns:
        return OpenFailed(K::Unreachable, "dns_error", {{"host", d.address}});
      case S::Refused:
        return OpenFailed(K::Unreachable, "connection_refused", dest_hp);
      case S::Os:
        return OpenFailed(K::Unreachable, "host_unreachable", dest_hp);
      default:
        return OpenFailed(K::Unreachable, "connection_failed");
    }
  } catch (const ChannelTimeout&) {
    return OpenFailed(K::Timeout, "connect_timeout", dest_hp);
  } catch (const wg::WgError&) {
    return OpenFailed(K::Unreachable, "host_unreachable");
  } catch (const std::system_error&) {
    return OpenFailed(K::Unreachable, "host_unreachable", dest_hp);
  } catch (const std::exception&) {
    return OpenFailed(K::Unreachable, "connection_failed");
  }
}

// failure_of: a failed sequence's failure; a shell that could not open on an authenticated
// destination is a failed connection, whatever the server said.
OpenFailed failure_of(const DialFailed& f, const SshTarget& plan) {
  if (f.hop != SHELL_STEP) return failure_at(f.cause, plan, f.hop);
  OpenFailed e = failure_at(f.cause, plan, "dest");
  if (e.kind == K::HostKeyUnknown || e.kind == K::NeedsPassword) return OpenFailed(K::Unreachable, "connection_failed");
  return e;
}

// The connect sequence's result: what it opened, or its failure.
struct SshOutcome {
  std::optional<SshOpened> opened;
  std::optional<OpenFailed> failure;
  std::string cause;  // for the log: the failure's kind and the step where it happened
};

// connect_blocking: the connect sequence, on a worker thread. Never throws.
SshOutcome connect_blocking(const SshTarget& plan) {
  SshOutcome out;
  try {
    out.opened = open_ssh(plan);
  } catch (const DialFailed& f) {
    out.failure = failure_of(f, plan);
    out.cause = failure_kind(f.cause) + " em " + f.step;
  }
  return out;
}

}  // namespace

awaitable<ojson> open_local_terminal(int cols, int rows) {
  // Starting the shell waits until the child has executed it, tens of milliseconds on a busy machine:
  // it runs on the worker pool. A failure comes back as no channel: nothing is thrown across the wait.
  auto spawn = [cols, rows]() -> std::shared_ptr<TerminalChannel> {
    try {
      return LocalChannel(cols, rows);
    } catch (const std::exception&) {
      return nullptr;
    }
  };
  Opened o;
  o.name = "local";
  o.channel = co_await run_blocking(std::move(spawn));
  if (!o.channel) {
    logger()->warn("Terminal local não abriu: o shell não iniciou");
    throw OpenFailed(K::Unreachable, "local_shell_failed");
  }
  o.kind = "local";
  o.cols = cols;
  o.rows = rows;
  co_return register_opened(std::move(o), "local_shell_failed");
}

awaitable<ojson> open_telnet_terminal(TelnetTarget t, int cols, int rows) {
  if (t.address.empty()) throw OpenFailed(K::HostNotFound, "host_not_found");
  // The connect's failures come back as a value: nothing is thrown across the wait.
  auto connect = [t, cols, rows] { return open_telnet(t, cols, rows); };
  std::string name = t.name.empty() ? "telnet " + hop_name(t.address, t.port) : t.name;
  logger()->info("Terminal {}: conectando", name);
  TelnetOpened got = co_await run_blocking(std::move(connect));
  using F = TelnetOpened::Failure;
  if (got.failure == F::Timeout) {
    logger()->warn("Terminal {} não abriu: tempo de conexão esgotado", name);
    throw OpenFailed(K::Timeout, "connect_timeout");
  }
  if (got.failure == F::Unreachable) {
    logger()->warn("Terminal {} não abriu: endereço inalcançável (nome, rede ou porta)", name);
    throw OpenFailed(K::Unreachable, "host_unreachable");
  }
  Opened o;
  o.name = name;
  o.kind = "telnet";
  o.channel = got.channel;
  o.cols = cols;
  o.rows = rows;
  co_return register_opened(std::move(o), "connection_failed");
}

namespace {

// open_ssh_terminal: dials the planned SSH target on the worker pool and registers its terminal.
awaitable<ojson> open_ssh_terminal(SshTarget plan) {
  logger()->info("Terminal {}: conectando", plan.name);
  auto connect = [plan]() { return connect_blocking(plan); };
  SshOutcome got = co_await run_blocking(std::move(connect));
  if (got.failure) {
    logger()->warn("Terminal {} não abriu: {} ({})", plan.name, got.failure->what(), got.cause);
    throw *got.failure;
  }
  Opened o;
  o.name = plan.name;
  o.kind = "ssh";
  SshOpened& opened = *got.opened;
  o.channel = std::make_shared<SshTerminal>(opened.channel);
  o.client = std::make_shared<SshPart>(opened.dialed.conn);
  if (opened.dialed.jump) o.jump_client = std::make_shared<SshPart>(opened.dialed.jump);
  if (opened.dialed.tunnel) o.wg = std::make_shared<TunnelPart>(opened.dialed.tunnel);
  o.forwards = opened.forwards.parts();
  o.forward_statuses = opened.forwards.statuses_json();
  o.cols = plan.cols;
  o.rows = plan.rows;
  co_return register_opened(std::move(o), "connection_failed");
}

}  // namespace

awaitable<ojson> open_stored_terminal(OpenRequest request) {
  int cols = request.cols, rows = request.rows;
  auto read = [request = std::move(request)] { return stored_target(request); };
  StoredTarget target = co_await run_blocking(std::move(read));
  if (target.telnet) co_return co_await open_telnet_terminal(std::move(*target.telnet), cols, rows);
  co_return co_await open_ssh_terminal(std::move(target.ssh));
}

}  // namespace qv::term
