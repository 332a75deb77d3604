// The term namespace: reads the parameters of opening a terminal (a local shell, a Telnet target typed
// by hand, a stored host: term/opener), of resizing and closing one, and of the known-hosts list, and
// answers an open's failures with the page's codes.
#include "rpc/term.hpp"

#include "core/pyrules.hpp"
#include "rpc/handlers.hpp"
#include "term/opener.hpp"
#include "term/registry.hpp"
#include "term/ssh/hostkeys.hpp"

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

// text_or_none: the member written as text; none when that is empty.
std::optional<std::string> text_or_none(const ojson& params, const char* key) {
  std::string t = param::any_text(params, key);
  if (t.empty()) return std::nullopt;
  return t;
}

// page_error: the page's error for a terminal that did not open.
RpcError page_error(const qv::term::OpenFailed& e) {
  using K = qv::term::OpenFailed::Kind;
  std::optional<ojson> data;
  if (!e.data.is_null()) data = e.data;
  switch (e.kind) {
    case K::HostNotFound: return RpcError(ERR_HOST_NOT_FOUND, e.what(), data);
    case K::HostKeyUnknown: return RpcError(ERR_HOST_KEY_UNKNOWN, e.what(), data);
    case K::HostKeyMismatch: return RpcError(ERR_HOST_KEY_MISMATCH, e.what(), data);
    case K::NeedsPassword: return RpcError(ERR_NEEDS_PASSWORD, e.what(), data);
    case K::AuthFailed: return RpcError(ERR_AUTH_FAILED, e.what(), data);
    case K::KeyPassphrase: return RpcError(ERR_KEY_PASSPHRASE, e.what(), data);
    case K::Timeout: return RpcError(ERR_CONNECT_TIMEOUT, e.what(), data);
    case K::Unreachable: break;
  }
  return RpcError(ERR_HOST_UNREACHABLE, e.what(), data);
}

awaitable<ojson> open_local(const ojson& params) {
  require_sign_in(SIGNED_IN);
  co_return co_await qv::term::open_local_terminal(size_param(params, "cols", 80), size_param(params, "rows", 24));
}

awaitable<ojson> open_telnet(const ojson& params) {
  require_sign_in(SIGNED_IN);
  qv::term::TelnetTarget t;
  t.address = strip(param::any_text(params, "address"));
  t.port = size_param(params, "port", qv::term::TELNET_PORT);
  t.username = param::any_text(params, "username");
  t.password = param::any_text(params, "password");
  int cols = size_param(params, "cols", 80), rows = size_param(params, "rows", 24);
  co_return co_await qv::term::open_telnet_terminal(std::move(t), cols, rows);
}

awaitable<ojson> open_stored(const ojson& params) {
  require_sign_in(SIGN_IN);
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
  co_return co_await qv::term::open_stored_terminal(std::move(r));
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

awaitable<ojson> dispatch(const std::string& action, const ojson& params) {
  if (action == "open_local") co_return co_await open_local(params);
  if (action == "open_telnet") co_return co_await open_telnet(params);
  if (action == "open") co_return co_await open_stored(params);
  if (action == "resize") co_return co_await resize(params);
  if (action == "close") co_return co_await close(params);
  if (action == "list_known_hosts" || action == "forget_host") co_return co_await known_hosts(action, params);
  throw NotImplemented(action);
}

}  // namespace

awaitable<ojson> handle_term(std::string action, ojson params) {
  try {
    co_return co_await dispatch(action, params);
  } catch (const qv::term::OpenFailed& e) {
    throw page_error(e);
  }
}

}  // namespace qv::rpc
