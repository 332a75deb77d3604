// The auth namespace: online and offline sign-in, the return from offline mode, sign-out, status,
// the connectivity probe and the remembered credentials. Network, key derivation, credential store
// calls and every file write run on the worker pool; SESSION changes on the event loop. The
// configuration's account writes (sign-in, return from offline, sign-out) take turns in arrival
// order, so a sign-out's removal never lands after a later sign-in's write.
#include <typeinfo>

#include <boost/asio/detached.hpp>
#include <boost/core/demangle.hpp>

#include "app/appenv.hpp"
#include "core/crypto/rncryptor.hpp"
#include "cloud/api.hpp"
#include "core/logging.hpp"
#include "core/pyrules.hpp"
#include "core/storage_driver.hpp"
#include "app/credstore.hpp"
#include "app/offline.hpp"
#include "rpc/account.hpp"
#include "rpc/agent.hpp"
#include "rpc/auth.hpp"
#include "rpc/exec.hpp"
#include "rpc/handlers.hpp"
#include "rpc/sync.hpp"
#include "app/session.hpp"

namespace qv::rpc {

namespace {

using namespace auth;

constexpr const char* SLOT_EMAIL = "__remembered_email__";
constexpr const char* SLOT_AUTO = "__auto_login__";

log::Logger logger() { return log::get("quorvane.auth"); }

std::string trace(const std::exception& e) { return boost::core::demangle(typeid(e).name()) + ": " + e.what(); }

ojson with_flag(const char* key) {
  ojson d = ojson::object();
  d[key] = true;
  return d;
}

// require_salts: a sign-in reply carries both account salts as text, or the sign-in fails.
void require_salts(const ojson& reply) {
  for (auto m : {"salt", "hmac_salt"})
    if (!reply.contains(m) || !reply[m].is_string()) throw std::runtime_error("sign-in reply without salts");
}

// write_signed_in: the account's User section, then (unless a password change is due) the offline
// files; a failure of the latter is logged and leaves the sign-in standing. Worker pool.
void write_signed_in(const std::string& email, const ojson& reply, const std::shared_ptr<const RNCryptor>& cipher,
                     const char* offline_failure) {
  write_user_section(email, reply);
  if (!cipher) return;
  try {
    offline::write_sentinel(*cipher);
    offline::write_account(email);
  } catch (const std::exception& e) {
    logger()->warn("{}\n{}", offline_failure, trace(e));
  }
}

struct SignIn {
  ojson reply;
  std::shared_ptr<RNCryptor> cipher;  // none while a password change is due
  std::string password_sha;
};

awaitable<ojson> login(ojson params) {
  std::string email = strip(param::any_text(params, "email"));
  std::string password = param::any_text(params, "password");
  std::optional<std::string> code;
  if (param::non_null(params, "authy_token")) code = param::any_text(params, "authy_token");
  if (email.empty() || password.empty()) throw RpcError(ERR_CREDENTIALS, "email e password são obrigatórios");

  std::string base = api::resolve_base_url();
  // (GCC 12: a capturing lambda must not be a temporary inside a co_await expression.)
  auto work = [email, password, code] {
      SignIn r;
      api::API api;
      r.reply = api.login(email, password, code);
      require_salts(r.reply);
      if (!truthy(r.reply.value("must_change_password", ojson(false)))) {
        r.cipher = make_account_cipher(password, r.reply["salt"].get<std::string>(),
                                       r.reply["hmac_salt"].get<std::string>());
        r.password_sha = api::hash_password(password);
      }
      return r;
  };
  SignIn in;
  try {
    in = co_await run_blocking(std::move(work));
  } catch (const AuthyTokenIssue&) {
    throw RpcError(ERR_NEEDS_2FA, "Código 2FA necessário", with_flag("needs_2fa"));
  } catch (const OutdatedVersion&) {
    throw RpcError(ERR_OUTDATED_VERSION, "Versão do cliente incompatível com o servidor");
  } catch (const ProvisionalExpired&) {
    throw RpcError(ERR_PROVISIONAL_EXPIRED, "Senha provisória expirada", with_flag("provisional_expired"));
  } catch (const api::TransportError& e) {
    if (e.kind == api::TransportKind::Tls) {
      logger()->warn("Login: falha de TLS ao contatar {}\n{}", base, trace(e));
      throw RpcError(ERR_TLS, "Falha de TLS ao conectar (verifique o certificado do servidor)");
    }
    if (e.kind == api::TransportKind::Connection || e.kind == api::TransportKind::Timeout) {
      logger()->warn("Login: sem conexão com a API ({}): {}", base, e.detail);
      ojson d = ojson::object();
      d["offline_available"] = offline::sentinel_exists();
      throw RpcError(ERR_NO_CONNECTION, "Sem conexão com o servidor", d);
    }
    logger()->warn("Login: erro de request à API ({}): {}\n{}", base, e.detail, trace(e));
    throw RpcError(ERR_API_REQUEST, "Erro ao contatar o servidor da API (verifique a URL configurada)");
  } catch (const ApiError&) {
    throw RpcError(ERR_CREDENTIALS, "E-mail ou senha incorretos");
  }

  bool must_change = truthy(in.reply.value("must_change_password", ojson(false)));
  bool is_admin = truthy(in.reply.value("is_admin", ojson(false)));
  std::shared_ptr<const RNCryptor> sealer = must_change ? nullptr : in.cipher;
  auto write = [email, reply = in.reply, sealer] {
    write_signed_in(email, reply, sealer, "Não foi possível gravar os artefatos offline");
  };
  co_await account_write(std::move(write));

  SessionState next;
  next.logged_in = true;
  next.username = email;
  next.is_admin = is_admin;
  next.must_change_password = must_change;
  next.offline = false;
  next.cryptor = in.cipher;
  next.password_sha = must_change ? session::current()->password_sha : in.password_sha;
  session::begin(std::move(next));

  ojson r = ojson::object();
  r["logged_in"] = true;
  r["username"] = email;
  r["must_change_password"] = must_change;
  r["is_admin"] = is_admin;
  co_return r;
}

awaitable<ojson> login_offline(ojson params) {
  std::string password = param::any_text(params, "password");
  if (password.empty()) throw RpcError(ERR_CREDENTIALS, "E-mail ou senha incorretos");
  if (!offline::sentinel_exists()) throw RpcError(ERR_NO_OFFLINE, "Primeiro acesso exige conexão", with_flag("no_offline"));
  auto verify = [password] { return offline::verify_offline(password); };
  std::shared_ptr<RNCryptor> cipher;
  try {
    cipher = co_await run_blocking(std::move(verify));
  } catch (const CryptorException&) {
    throw RpcError(ERR_CREDENTIALS, "E-mail ou senha incorretos");
  } catch (const offline::OfflineFileError&) {
    throw RpcError(ERR_NO_OFFLINE, "Primeiro acesso exige conexão", with_flag("no_offline"));
  }
  ojson account = offline::read_account();
  std::string email = account.contains("email") && account["email"].is_string() ? account["email"].get<std::string>() : "";

  SessionState next;
  next.logged_in = true;
  next.username = email;
  next.cryptor = cipher;
  next.offline = true;
  next.password_sha = api::hash_password(password);
  session::begin(std::move(next));

  ojson r = ojson::object();
  r["logged_in"] = true;
  r["username"] = email;
  r["offline"] = true;
  r["must_change_password"] = false;
  r["is_admin"] = false;
  co_return r;
}

awaitable<ojson> reconnect() {
  auto s = session::current();
  ojson r = ojson::object();
  if (!s->logged_in) {
    r["online"] = false;
    co_return r;
  }
  if (!s->offline) {
    r["online"] = true;
    r["synced"] = false;
    co_return r;
  }
  std::string email = s->username;
  if (email.empty()) {
    ojson account = offline::read_account();
    if (account.contains("email") && account["email"].is_string()) email = account["email"].get<std::string>();
  }
  std::string hash = s->password_sha;
  if (email.empty() || hash.empty()) {
    r["online"] = false;
    co_return r;
  }
  auto sign_in = [email, hash] { return api::API().login_with_hash(email, hash); };
  ojson reply;
  bool refused = false;
  try {
    reply = co_await run_blocking(std::move(sign_in));
  } catch (const api::TransportError&) {
    r["online"] = false;
    co_return r;
  } catch (const ApiError&) {
    refused = true;
  } catch (const AuthyTokenIssue&) {
    refused = true;
  } catch (const OutdatedVersion&) {
    refused = true;
  } catch (const ProvisionalExpired&) {
    refused = true;
  }
  if (refused || truthy(reply.value("must_change_password", ojson(false)))) {
    r["online"] = true;
    r["credentials_changed"] = true;
    co_return r;
  }
  require_salts(reply);
  // A sign-out or another sign-in while the reply was awaited: this return belongs to a session
  // that no longer exists, and its account must not be written back.
  if (session::current()->epoch != s->epoch) {
    r["online"] = false;
    co_return r;
  }
  auto write = [email, reply, sealer = std::shared_ptr<const RNCryptor>(s->cryptor)] {
    write_signed_in(email, reply, sealer, "Falha ao regravar artefatos offline na volta");
  };
  co_await account_write(std::move(write));
  if (session::current()->epoch != s->epoch) {  // a sign-out while the account was written
    r["online"] = false;
    co_return r;
  }
  bool is_admin = truthy(reply.value("is_admin", ojson(false)));
  session::update([is_admin](SessionState& st) {
    st.offline = false;
    st.is_admin = is_admin;
  });
  bool synced = false;
  try {
    ojson status = co_await auto_sync();
    synced = truthy(status.value("synced", ojson(false)));
  } catch (const std::exception& e) {
    logger()->warn("sync automático na volta falhou (pendências preservadas)\n{}", trace(e));
  }
  r["online"] = true;
  r["synced"] = synced;
  co_return r;
}

// remove_account: the User and CloudSynchronization sections leave the configuration. With
// only_if_free, nothing is done (false) while another writer holds the configuration's lock (a sync
// step flushing the store keeps it until its flush ends). Failures are ignored. Worker pool.
bool remove_account(bool only_if_free) {
  try {
    Config cfg = make_config();
    std::unique_lock lock(atomic_file_lock(cfg.user_config_path()), std::defer_lock);
    if (!only_if_free) lock.lock();
    else if (!lock.try_lock()) return false;
    cfg.remove_section("User");
    cfg.remove_section("CloudSynchronization");
    cfg.write();
  } catch (const std::exception&) {
  }
  return true;
}

// finish_removal: the account's removal that had to wait for the configuration's lock, still in
// the sign-out's turn.
awaitable<void> finish_removal() {
  SemaphoreUnit turn(account_turns());
  auto remove = [] { remove_account(false); };
  co_await run_blocking(std::move(remove));
}

// logout: the session ends at once (a running sync step sees the new epoch and writes nothing
// more). The account leaves the configuration before the answer when its lock is free; while a
// sync step holds it for a flush, the answer does not wait: the removal follows in the background,
// still before any later account write.
awaitable<ojson> logout() {
  auto end_session = [] { session::reset(); };  // on the pool: it frees the kept store document
  co_await run_blocking(std::move(end_session));
  agent_ns::forget_chats();
  try {
    exec::purge_jobs();
  } catch (const std::exception&) {
  }
  co_await account_turns().acquire();
  bool done = false;
  try {
    auto remove_now = [] { return remove_account(true); };
    done = co_await run_blocking(std::move(remove_now));
  } catch (...) {
    account_turns().release();
    throw;
  }
  if (done) account_turns().release();
  else asio::co_spawn(loop(), finish_removal(), asio::detached);
  ojson r = ojson::object();
  r["logged_in"] = false;
  co_return r;
}

ojson status() {
  auto s = session::current();
  ojson r = ojson::object();
  r["logged_in"] = s->logged_in;
  r["username"] = s->username;
  r["offline"] = s->offline;
  r["is_admin"] = s->is_admin;
  r["must_change_password"] = s->must_change_password;
  r["offline_available"] = offline::sentinel_exists();
  return r;
}

// ---- remembered credentials ----

std::string remembered_email() {
  auto v = credstore::get(SLOT_EMAIL);
  return v ? *v : "";
}

ojson store_unsupported(bool with_auto) {
  ojson r = ojson::object();
  r["supported"] = false;
  r["saved"] = false;
  if (with_auto) r["auto"] = false;
  return r;
}

// credentials: runs one credentials action on the worker pool; a failure of the store answers
// `supported` false after a warning naming the action.
template <class F>
awaitable<ojson> credentials(const char* action, F fn, bool with_auto = false) {
  try {
    co_return co_await run_blocking(std::move(fn));
  } catch (const std::exception& e) {
    logger()->warn("credenciais: {} falhou\n{}", action, trace(e));
  }
  co_return store_unsupported(with_auto);
}

ojson saved(bool is_saved) {
  ojson r = ojson::object();
  r["supported"] = true;
  r["saved"] = is_saved;
  return r;
}

awaitable<ojson> credentials_get() {
  auto fn = [] {
    std::string email = remembered_email();
    if (email.empty()) return saved(false);
    auto password = credstore::get(email);
    if (!password) return saved(false);
    auto automatic = credstore::get(SLOT_AUTO);
    ojson r = saved(true);
    r["email"] = email;
    r["password"] = *password;
    r["auto"] = automatic && *automatic == "1";
    return r;
  };
  co_return co_await credentials("credentials_get", std::move(fn));
}

awaitable<ojson> credentials_set(ojson params) {
  std::string email = strip(param::any_text(params, "email"));
  std::string password = param::any_text(params, "password");
  if (email.empty() || password.empty()) throw RpcError(ERR_CREDENTIALS, "email e password são obrigatórios");
  auto fn = [email, password] {
    std::string old = remembered_email();
    if (!old.empty() && old != email) {
      try {
        credstore::remove(old);
      } catch (const std::exception&) {
      }
    }
    credstore::set(SLOT_EMAIL, email);
    credstore::set(email, password);
    return saved(true);
  };
  co_return co_await credentials("credentials_set", std::move(fn));
}

awaitable<ojson> credentials_clear() {
  // Only "nothing stored" is ignored: any other failure leaves a slot behind, so the action fails.
  auto fn = [] {
    std::string email = remembered_email();
    if (!email.empty()) credstore::remove(email);
    credstore::remove(SLOT_EMAIL);
    credstore::remove(SLOT_AUTO);
    return saved(false);
  };
  co_return co_await credentials("credentials_clear", std::move(fn));
}

awaitable<ojson> credentials_set_auto(ojson params) {
  bool automatic = param::flag(params, "auto");
  auto fn = [automatic] {
        if (remembered_email().empty()) {
          ojson r = saved(false);
          r["auto"] = false;
          return r;
        }
        credstore::set(SLOT_AUTO, automatic ? "1" : "0");
        ojson r = saved(true);
        r["auto"] = automatic;
        return r;
  };
  co_return co_await credentials("credentials_set_auto", std::move(fn), true);
}

}  // namespace

awaitable<ojson> handle_auth(std::string action, ojson params) {
  if (action == "login") co_return co_await login(std::move(params));
  if (action == "login_offline") co_return co_await login_offline(std::move(params));
  if (action == "reconnect") co_return co_await reconnect();
  if (action == "logout") co_return co_await logout();
  if (action == "status") co_return status();
  if (action == "test_connection") co_return co_await run_blocking(&api::probe_connection);
  if (action == "credentials_get") co_return co_await credentials_get();
  if (action == "credentials_set") co_return co_await credentials_set(std::move(params));
  if (action == "credentials_clear") co_return co_await credentials_clear();
  if (action == "credentials_set_auto") co_return co_await credentials_set_auto(std::move(params));
  throw NotImplemented(action);
}

}  // namespace qv::rpc
