#include "cloud/account_session.hpp"

#include <boost/asio/detached.hpp>

#include "app/account_files.hpp"
#include "app/offline.hpp"
#include "app/session.hpp"
#include "cloud/api.hpp"
#include "core/crypto/rncryptor.hpp"
#include "core/exceptions.hpp"
#include "core/logging.hpp"
#include "core/pyrules.hpp"

namespace qv::account_session {

namespace {

using namespace account_files;
using Kind = SignInError::Kind;

log::Logger logger() { return log::get("quorvane.auth"); }

// require_salts: a sign-in reply carries both account salts as text, or the sign-in fails.
void require_salts(const ojson& reply) {
  for (auto m : {"salt", "hmac_salt"})
    if (!reply.contains(m) || !reply[m].is_string()) throw std::runtime_error("sign-in reply without salts");
}

// write_signed_in: the account's User section, then (unless a password change is due: no cipher)
// the offline files; a failure of the latter is logged and leaves the sign-in standing. Worker pool.
void write_signed_in(const std::string& email, const ojson& reply, const std::shared_ptr<const RNCryptor>& cipher,
                     const char* offline_failure) {
  write_user_section(email, reply);
  if (cipher) write_offline_proof(*cipher, email, logger(), offline_failure);
}

// offline_email: the e-mail of the last online sign-in, or "".
std::string offline_email() {
  ojson account = offline::read_account();
  return account.contains("email") && account["email"].is_string() ? account["email"].get<std::string>() : "";
}

bool must_change(const ojson& reply) { return truthy(reply.value("must_change_password", ojson(false))); }

struct SignedIn {
  ojson reply;
  std::shared_ptr<RNCryptor> cipher;  // none while a password change is due
  std::string password_sha;
};

// ask_server: the sign-in request and the key derivation (worker pool), its failures as SignInError.
awaitable<SignedIn> ask_server(std::string email, std::string password, std::optional<std::string> code) {
  std::string base = api::resolve_base_url();
  // (GCC 12: a capturing lambda must not be a temporary inside a co_await expression.)
  auto work = [email, password, code] {
    SignedIn r;
    api::API api;
    r.reply = api.login(email, password, code);
    require_salts(r.reply);
    if (!must_change(r.reply)) {
      r.cipher = make_account_cipher(password, r.reply["salt"].get<std::string>(), r.reply["hmac_salt"].get<std::string>());
      r.password_sha = api::hash_password(password);
    }
    return r;
  };
  try {
    co_return co_await run_blocking(std::move(work));
  } catch (const AuthyTokenIssue&) {
    throw SignInError(Kind::NeedsCode, "needs_2fa");
  } catch (const OutdatedVersion&) {
    throw SignInError(Kind::OutdatedVersion, "outdated_version");
  } catch (const ProvisionalExpired&) {
    throw SignInError(Kind::ProvisionalExpired, "provisional_expired");
  } catch (const api::TransportError& e) {
    if (e.kind == api::TransportKind::Tls) {
      logger()->warn("Login: falha de TLS ao contatar {}\n{}", base, log::trace(e));
      throw SignInError(Kind::Tls, "tls_error");
    }
    if (e.kind == api::TransportKind::Connection || e.kind == api::TransportKind::Timeout) {
      logger()->warn("Login: sem conexão com a API ({}): {}", base, e.detail);
      throw SignInError(Kind::NoConnection, "no_connection", offline::sentinel_exists());
    }
    logger()->warn("Login: erro de request à API ({}): {}\n{}", base, e.detail, log::trace(e));
    throw SignInError(Kind::ApiRequest, "api_request_failed");
  } catch (const ApiError&) {
    throw SignInError(Kind::Credentials, "credentials");
  }
}

// begin_session: publishes next (a sign-in) as SESSION and answers the sign-in's reply: {logged_in,
// username, offline (an offline sign-in only), must_change_password, is_admin}.
ojson begin_session(SessionState next) {
  ojson r = ojson::object();
  r["logged_in"] = true;
  r["username"] = next.username;
  if (next.offline) r["offline"] = true;
  r["must_change_password"] = next.must_change_password;
  r["is_admin"] = next.is_admin;
  session::begin(std::move(next));
  return r;
}

// finish_removal: the account's removal that had to wait for the configuration's lock, still in
// the sign-out's turn.
awaitable<void> finish_removal() {
  SemaphoreUnit turn(account_turns());
  auto remove = [] { remove_account(false); };
  co_await run_blocking(std::move(remove));
}

}  // namespace

awaitable<ojson> sign_in(std::string email, std::string password, std::optional<std::string> code) {
  SignedIn in = co_await ask_server(email, password, std::move(code));
  bool due = must_change(in.reply);
  bool is_admin = truthy(in.reply.value("is_admin", ojson(false)));
  std::shared_ptr<const RNCryptor> sealer = due ? nullptr : in.cipher;
  auto write = [email, reply = in.reply, sealer] {
    write_signed_in(email, reply, sealer, "Não foi possível gravar os artefatos offline");
  };
  co_await account_write(std::move(write));

  SessionState next;
  next.logged_in = true;
  next.username = email;
  next.is_admin = is_admin;
  next.must_change_password = due;
  next.offline = false;
  next.cryptor = in.cipher;
  next.password_sha = due ? session::current()->password_sha : in.password_sha;
  co_return begin_session(std::move(next));
}

awaitable<ojson> sign_in_offline(std::string password) {
  if (password.empty()) throw SignInError(Kind::Credentials, "credentials");
  if (!offline::sentinel_exists()) throw SignInError(Kind::NoOffline, "no_offline");
  auto verify = [password] { return offline::verify_offline(password); };
  std::shared_ptr<RNCryptor> cipher;
  try {
    cipher = co_await run_blocking(std::move(verify));
  } catch (const CryptorException&) {
    throw SignInError(Kind::Credentials, "credentials");
  } catch (const offline::OfflineFileError&) {
    throw SignInError(Kind::NoOffline, "no_offline");
  }
  std::string email = offline_email();

  SessionState next;
  next.logged_in = true;
  next.username = email;
  next.cryptor = cipher;
  next.offline = true;
  next.password_sha = api::hash_password(password);
  co_return begin_session(std::move(next));
}

awaitable<ojson> reconnect(std::function<awaitable<ojson>()> sync) {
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
  std::string email = s->username.empty() ? offline_email() : s->username;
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
  if (refused || must_change(reply)) {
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
    ojson status = co_await sync();
    synced = truthy(status.value("synced", ojson(false)));
  } catch (const std::exception& e) {
    logger()->warn("sync automático na volta falhou (pendências preservadas)\n{}", log::trace(e));
  }
  r["online"] = true;
  r["synced"] = synced;
  co_return r;
}

awaitable<ojson> sign_out(std::function<void()> forget) {
  auto end_session = [] { session::reset(); };  // on the pool: it frees the kept store document
  co_await run_blocking(std::move(end_session));
  forget();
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

}  // namespace qv::account_session
