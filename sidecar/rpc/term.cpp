// The term namespace: opening terminals (stored hosts, Telnet, local shells), resizing and closing
// them. Openers build a channel, register a session and answer with its data-channel credentials.
#include "rpc/term.hpp"

#include <system_error>

#include "core/logging.hpp"
#include "core/pyrules.hpp"
#include "core/random.hpp"
#include "rpc/handlers.hpp"
#include "session.hpp"
#include "term/bridge.hpp"
#include "term/local.hpp"
#include "term/server.hpp"
#include "term/telnet.hpp"

namespace qv::rpc::term_ns {

const ojson& param(const ojson& params, const char* key) {
  static const ojson none;
  if (!params.is_object()) return none;
  auto it = params.find(key);
  return it == params.end() ? none : *it;
}

int size_param(const ojson& v, int def) {
  auto n = to_int(v);
  if (!n || *n <= 0 || *n > INT32_MAX) return def;
  return static_cast<int>(*n);
}

void gate_signed_in() {
  if (!session::current()->logged_in) throw RpcError(ERR_NOT_AUTH, "not_authenticated");
}

void gate_vault_open() {
  auto s = session::current();
  if (!s->logged_in || !s->cryptor) throw RpcError(ERR_NOT_AUTH, "not_authenticated");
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
    throw RpcError(ERR_HOST_UNREACHABLE, failure_message);
  }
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

std::string text_param(const ojson& v) {
  if (v.is_null()) return "";
  return v.is_string() ? v.get<std::string>() : str_of(v);
}

// id_text: a session id from the page; anything but text names no session.
std::string id_text(const ojson& v) { return v.is_string() ? v.get<std::string>() : ""; }

awaitable<ojson> open_local(const ojson& params) {
  gate_signed_in();
  int cols = size_param(param(params, "cols"), 80);
  int rows = size_param(param(params, "rows"), 24);
  Opened o;
  try {
    o.channel = qv::term::LocalChannel(cols, rows);
  } catch (const std::exception&) {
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
};

// telnet_session: connects on the worker pool, signs in when a user name is known, registers.
awaitable<ojson> telnet_session(TelnetTarget t, const ojson& params) {
  int cols = size_param(param(params, "cols"), 80);
  int rows = size_param(param(params, "rows"), 24);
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
  Outcome got = co_await run_blocking(std::move(connect));
  auto ch = got.ch;
  int failure = got.failure;
  if (failure == 1) throw RpcError(ERR_CONNECT_TIMEOUT, "connect_timeout");
  if (failure == 2) throw RpcError(ERR_HOST_UNREACHABLE, "host_unreachable");
  Opened o;
  o.kind = "telnet";
  o.channel = ch;
  o.cols = cols;
  o.rows = rows;
  co_return register_opened(std::move(o), "connection_failed");
}

awaitable<ojson> open_telnet(const ojson& params) {
  gate_signed_in();
  TelnetTarget t;
  t.address = strip(text_param(param(params, "address")));
  if (t.address.empty()) throw RpcError(ERR_HOST_NOT_FOUND, "host_not_found");
  t.port = size_param(param(params, "port"), TELNET_DEFAULT_PORT);
  t.username = text_param(param(params, "username"));
  t.password = text_param(param(params, "password"));
  co_return co_await telnet_session(std::move(t), params);
}

awaitable<ojson> open_stored(const ojson& params) {
  gate_vault_open();
  // Stored hosts are read from the vault store, which this build does not serve yet.
  throw NotImplemented("open");
  co_return nullptr;
}

awaitable<ojson> resize(const ojson& params) {
  auto s = qv::term::get(id_text(param(params, "session_id")));
  if (!s) throw RpcError(ERR_UNKNOWN_SESSION, "unknown_session");
  s->cols = size_param(param(params, "cols"), s->cols);
  s->rows = size_param(param(params, "rows"), s->rows);
  try {
    if (s->channel) s->channel->resize_pty(s->cols, s->rows);
  } catch (const std::exception&) {
  }
  ojson r = {{"ok", true}};
  co_return r;
}

awaitable<ojson> close(const ojson& params) {
  co_await qv::term::teardown(id_text(param(params, "session_id")));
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
  throw NotImplemented(action);
}

}  // namespace qv::rpc
