/*
 * Keeps one sign-in in the credential store through two chained lookups: a fixed slot gives the
 * e-mail, and that e-mail is the key of the password. The public calls run their bodies inside
 * guarded, so a std::exception from the store becomes a reply instead of reaching the caller.
 * Nothing is cached here, so each call reads the store afresh.
 */
#include "app/remembered.hpp"

#include <functional>

#include "app/credstore.hpp"
#include "core/logging.hpp"

namespace qv::remembered {

namespace {

constexpr const char* SLOT_EMAIL = "__remembered_email__";
constexpr const char* SLOT_AUTO = "__auto_login__";

std::string remembered_email() {
  auto v = credstore::get(SLOT_EMAIL);
  return v ? *v : "";
}

ojson saved(bool is_saved) {
  ojson r = ojson::object();
  r["supported"] = true;
  r["saved"] = is_saved;
  return r;
}

// guarded: fn's reply; a failure of the store gives `supported` false after a warning naming the
// action.
ojson guarded(const char* action, const std::function<ojson()>& fn, bool with_auto = false) {
  try {
    return fn();
  } catch (const std::exception& e) {
    log::get("quorvane.auth")->warn("credenciais: {} falhou\n{}", action, log::trace(e));
  }
  ojson r = ojson::object();
  r["supported"] = false;
  r["saved"] = false;
  if (with_auto) r["auto"] = false;
  return r;
}

}  // namespace

ojson get() {
  return guarded("credentials_get", [] {
    std::string email = remembered_email();
    if (email.empty()) return saved(false);
    auto password = credstore::get(email);
    // An e-mail without its password counts as not saved; set can leave that state when its second
    // write fails.
    if (!password) return saved(false);
    auto automatic = credstore::get(SLOT_AUTO);
    ojson r = saved(true);
    r["email"] = email;
    r["password"] = *password;
    // A missing flag reads as false, as does a value other than "1".
    r["auto"] = automatic && *automatic == "1";
    return r;
  });
}

ojson set(const std::string& email, const std::string& password) {
  return guarded("credentials_set", [&] {
    std::string old = remembered_email();
    // The old password goes before SLOT_EMAIL is overwritten, because afterwards nothing names its
    // slot. For the same e-mail, the write below replaces the password.
    if (!old.empty() && old != email) {
      try {
        credstore::remove(old);
      } catch (const std::exception&) {
      }
    }
    credstore::set(SLOT_EMAIL, email);
    credstore::set(email, password);
    return saved(true);
  });
}

ojson clear() {
  return guarded("credentials_clear", [] {
    std::string email = remembered_email();
    // If this removal throws, SLOT_EMAIL survives and a repeated clear can still find the
    // password.
    if (!email.empty()) credstore::remove(email);
    credstore::remove(SLOT_EMAIL);
    credstore::remove(SLOT_AUTO);
    return saved(false);
  });
}

ojson set_auto(bool automatic) {
  return guarded(
      "credentials_set_auto",
      [automatic] {
        if (remembered_email().empty()) {
          ojson r = saved(false);
          r["auto"] = false;
          return r;
        }
        credstore::set(SLOT_AUTO, automatic ? "1" : "0");
        ojson r = saved(true);
        r["auto"] = automatic;
        return r;
      },
      true);
}

}  // namespace qv::remembered
