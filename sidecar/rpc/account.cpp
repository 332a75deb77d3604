// The account namespace: sign-up by e-mail and the password change that ends a pending
// password-change state.
#include "rpc/account.hpp"

#include "app/account_files.hpp"
#include "app/appenv.hpp"
#include "core/crypto/rncryptor.hpp"
#include "cloud/api.hpp"
#include "core/logging.hpp"
#include "core/pyrules.hpp"
#include "rpc/handlers.hpp"
#include "app/session.hpp"

namespace qv::rpc {

bool email_shape_ok(std::string_view email) {
  auto at = email.rfind('@');
  return at != std::string_view::npos && email.substr(at + 1).find('.') != std::string_view::npos;
}

namespace {

using namespace account;
using account_files::account_write;
using account_files::make_account_cipher;

constexpr size_t PASSWORD_MIN_LENGTH = 10;
const char* const SIGNUP_DEFAULT_DETAIL = "Se o e-mail for elegível, você receberá as instruções por e-mail.";

awaitable<ojson> signup(ojson params) {
  std::string email = strip(param::any_text(params, "email"));
  if (!email_shape_ok(email)) throw RpcError(ERR_EMAIL_INVALID, "E-mail inválido");
  auto send = [email] { return api::API().signup(email); };
  ojson reply;
  try {
    reply = co_await run_blocking(std::move(send));
  } catch (const ApiError&) {
    throw RpcError(ERR_SIGNUP_FAILED, "Não foi possível processar o cadastro agora");
  }
  ojson r = ojson::object();
  r["ok"] = true;
  r["detail"] = reply.is_object() && reply.contains("detail") ? reply["detail"] : ojson(SIGNUP_DEFAULT_DETAIL);
  co_return r;
}

struct Changed {
  ojson reply;
  std::shared_ptr<RNCryptor> cipher;
  std::string password_sha;
};

awaitable<ojson> change_password(ojson params) {
  auto s = require_sign_in(SIGN_IN);
  std::string current = param::any_text(params, "current");
  std::string next = param::any_text(params, "new");
  if (cp_len(next) < PASSWORD_MIN_LENGTH)
    throw RpcError(ERR_PASSWORD_TOO_SHORT, "A nova senha deve ter ao menos " + std::to_string(PASSWORD_MIN_LENGTH) + " caracteres");
  if (next == current) throw RpcError(ERR_PASSWORD_UNCHANGED, "A nova senha deve ser diferente da atual");
  if (current.empty()) throw RpcError(ERR_CURRENT_MISSING, "Senha atual ausente");
  // The new key cannot open what the current one sealed (store, cloud fields): a change is only
  // taken while one is due, before any vault data exists under this session's key.
  if (!s->must_change_password) {
    ojson d = ojson::object();
    d["reason"] = "not_due";
    throw RpcError(ERR_CHANGE_FAILED, "Não foi possível trocar a senha", d);
  }
  Config cfg = make_config();
  std::string username = cfg.get_safe("User", "username").value_or("");
  std::string apikey = cfg.get_safe("User", "apikey").value_or("");
  std::string salt = cfg.get_safe("User", "salt").value_or("");
  std::string hmac_salt = cfg.get_safe("User", "hmac_salt").value_or("");
  if (username.empty() || apikey.empty()) refuse(SIGN_IN.missing);

  auto work = [=] {
      Changed c;
      // The new cipher is made first, so nothing local can fail once the server took the change.
      c.cipher = make_account_cipher(next, salt, hmac_salt);
      c.password_sha = api::hash_password(next);
      c.reply = api::API(username, apikey).change_password(current, next);
      return c;
  };
  Changed ch;
  try {
    ch = co_await run_blocking(std::move(work));
  } catch (const ApiError&) {
    throw RpcError(ERR_CHANGE_FAILED, "Não foi possível trocar a senha");
  }
  // Signed out or signed in again meanwhile: that session's state and account are not ours to write.
  if (session::current()->epoch != s->epoch) refuse(SIGN_IN.missing);

  if (ch.reply.is_object() && ch.reply.contains("token") && ch.reply["token"].is_string() &&
      !ch.reply["token"].get<std::string>().empty()) {
    cfg.set("User", "apikey", ch.reply["token"].get<std::string>());
    auto write = [&cfg] { cfg.write(); };
    co_await account_write(std::move(write));
    if (session::current()->epoch != s->epoch) refuse(SIGN_IN.missing);
  }
  auto cipher = ch.cipher;
  auto sha = ch.password_sha;
  session::update([cipher, sha](SessionState& st) {
    st.cryptor = cipher;
    st.logged_in = true;
    st.must_change_password = false;
    st.offline = false;
    st.password_sha = sha;
  });
  auto write_offline = [cipher, username] {
    account_files::write_offline_proof(*cipher, username, log::get("quorvane.account"),
                                       "Não foi possível gravar os artefatos offline na troca");
  };
  co_await account_write(std::move(write_offline));
  ojson r = ojson::object();
  r["logged_in"] = true;
  r["must_change_password"] = false;
  r["is_admin"] = session::current()->is_admin;
  co_return r;
}

}  // namespace

awaitable<ojson> handle_account(std::string action, ojson params) {
  if (action == "signup") co_return co_await signup(std::move(params));
  if (action == "change_password") co_return co_await change_password(std::move(params));
  throw NotImplemented(action);
}

}  // namespace qv::rpc
