// The account and admin namespaces through the real backend against the cloud double.
#include <gtest/gtest.h>

#include "account_env.hpp"

using namespace qvtest;

// Follows one sign-up from the backend's own address check, through the request on the wire, to
// the three ways a reply is turned into text.
TEST(Account, Signup) {
  CloudDouble cloud;
  TempDir home("qvhome-");
  Backend b(home.path(), cloud.base_url());
  // "a.b@x" has its dot before the @, so a dot somewhere in the address is not enough. The blank
  // strings get the same code as a malformed address.
  for (std::string bad : {"", "ana", "ana@x", "a.b@x", "  "}) {
    ojson err = error_of(b.call("account.signup", {{"email", bad}}));
    EXPECT_EQ(err["code"], -32101) << bad;
    EXPECT_EQ(err["message"], "E-mail inválido") << bad;
  }
  // The check is local: five refused calls leave the double with no request at all.
  EXPECT_EQ(cloud.requests().size(), 0u);

  // The spaces around the address are trimmed before sending, and "@" travels as %40 in the form
  // body.
  ojson r = b.result("account.signup", {{"email", "  bia@x.io "}});
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["detail"], "If the e-mail is eligible, instructions were sent.") << "the server's text";
  EXPECT_EQ(cloud.last("v3/account/signup/")["body"], "email=bia%40x.io");

  // A scripted reply stands in for the double's own. Its body has no detail, so the backend
  // supplies its own sentence; with a 400 it answers a fixed message and does not pass on the
  // field errors.
  cloud.script({{"path", "/api/v3/account/signup/"}, {"status", 200}, {"body", "{}"}});
  EXPECT_EQ(b.result("account.signup", {{"email", "bia@x.io"}})["detail"],
            "Se o e-mail for elegível, você receberá as instruções por e-mail.");
  cloud.script({{"path", "/api/v3/account/signup/"}, {"status", 400}, {"body", "{\"email\": [\"x\"]}"}});
  ojson err = error_of(b.call("account.signup", {{"email", "bia@x.io"}}));
  EXPECT_EQ(err["code"], -32102);
  EXPECT_EQ(err["message"], "Não foi possível processar o cadastro agora");
}

// Walks an account with a provisional password through refusals, one accepted change and the state
// after it. The steps build on each other: the later checks need the new password and the token
// that came with it.
TEST(Account, ChangePassword) {
  CloudDouble cloud;
  TempDir home("qvhome-");
  cloud.add_account({{"email", "new@x.io"}, {"password", "provisional1"}, {"salt_bytes", 8}, {"must_change_password", true}});
  Backend b(home.path(), cloud.base_url());
  fs::path app = b.sc->app_dir();
  auto change = [&](const std::string& cur, const std::string& next) {
    return b.call("account.change_password", {{"current", cur}, {"new", next}});
  };
  // The new password has 13 characters and differs from the current one, so the missing sign-in is
  // what this refusal is about.
  EXPECT_EQ(error_of(change("provisional1", "long-enough-1"))["code"], -32020) << "signed out";

  b.result("auth.login", {{"email", "new@x.io"}, {"password", "provisional1"}});
  // The rows also fix the order of the checks. The first has both an empty current password and a
  // nine-character new one and gets the length error; the second repeats a password that is not
  // the account's and still gets "must differ", so that comparison comes before the current
  // password is verified.
  struct Case {
    std::string cur, next;
    int code;
    std::string message;
  } cases[] = {
      {"", "nine-char", -32103, "A nova senha deve ter ao menos 10 caracteres"},
      {"twelve-chars", "twelve-chars", -32104, "A nova senha deve ser diferente da atual"},
      {"", "long-enough-1", -32105, "Senha atual ausente"},
      {"not-the-current", "long-enough-1", -32106, "Não foi possível trocar a senha"},
  };
  for (auto& c : cases) {
    ojson err = error_of(change(c.cur, c.next));
    EXPECT_EQ(err["code"], c.code) << c.message;
    EXPECT_EQ(err["message"], c.message);
    EXPECT_FALSE(err.contains("data")) << c.message;
  }
  // Ten code points, not ten bytes.
  EXPECT_EQ(error_of(change("provisional1", "ééééééééé"))["code"], -32103);

  // Called with the address alone, add_account serves here as a lookup of the existing account.
  // The token is read before the change to compare it with the one after.
  std::string old_token = cloud.add_account({{"email", "new@x.io"}})["token"];
  cloud.clear_requests();
  ojson r = b.result("account.change_password", {{"current", "provisional1"}, {"new", "brand-new-pass"}});
  EXPECT_EQ(r, ojson({{"logged_in", true}, {"must_change_password", false}, {"is_admin", false}}));
  ojson req = cloud.last("v3/account/password/change/");
  // The change request itself is signed with the old token; the new one takes over afterwards and
  // must reach the config file, or later calls would present a stale token.
  EXPECT_EQ(req["headers"]["Authorization"], "ApiKey new@x.io:" + old_token);
  std::string new_token = cloud.add_account({{"email", "new@x.io"}})["token"];
  EXPECT_NE(new_token, old_token);
  EXPECT_NE(slurp(app / "config").find(new_token), std::string::npos) << "the new token is kept";
  EXPECT_EQ(b.result("auth.status")["must_change_password"], false);
  EXPECT_EQ(slurp(app / "account.json"), R"({"email": "new@x.io", "last_synced": null})");

  // With a vault key in force a change would orphan what it sealed: refused, nothing sent.
  cloud.clear_requests();
  // Same code and message as a wrong current password; the data member is what tells the page that
  // no change is due.
  ojson err = error_of(change("brand-new-pass", "another-new-pass"));
  EXPECT_EQ(err["code"], -32106);
  EXPECT_EQ(err["message"], "Não foi possível trocar a senha");
  EXPECT_EQ(err["data"], ojson({{"reason", "not_due"}}));
  EXPECT_EQ(cloud.requests().size(), 0u);

  // The sentinel opens with the new password only.
  b.result("auth.logout");
  // Needs the sign-out just before it, and shows that the change sealed the offline proof anew:
  // the provisional password is now refused like any wrong one.
  EXPECT_EQ(error_of(b.call("auth.login_offline", {{"password", "provisional1"}}))["code"], -32012);
  EXPECT_EQ(b.result("auth.login_offline", {{"password", "brand-new-pass"}})["offline"], true);
}

// Runs the admin methods in three stages: nobody signed in, an ordinary account, then an
// administrator who takes one user through creation, deactivation, password reset, deletion and
// restoration.
TEST(Admin, RelaysEveryPath) {
  CloudDouble cloud;
  TempDir home("qvhome-");
  cloud.add_account({{"email", "boss@x.io"}, {"password", "boss-password"}, {"salt_bytes", 8}, {"is_admin", true}});
  cloud.add_account({{"email", "joe@x.io"}, {"password", "joe-password1"}, {"salt_bytes", 8}});
  Backend b(home.path(), cloud.base_url());

  // Parameter checks come before the sign-in gate.
  struct Case {
    const char* method;
    ojson params;
    int code;
    std::string message;
  } early[] = {
      {"admin.user_delete", ojson::object(), -32092, "id obrigatório"},
      {"admin.user_delete", {{"id", 1}, {"confirm", "  "}}, -32093, "Confirmação (e-mail) obrigatória"},
      {"admin.user_restore", {{"id", nullptr}}, -32092, "id obrigatório"},
      {"admin.user_create", {{"email", "x@y"}}, -32091, "E-mail inválido"},
      {"admin.users_list", ojson::object(), -32020, "Não autenticado"},
      {"admin.user_reset_password", {{"id", 1}}, -32020, "Não autenticado"},
  };
  for (auto& c : early) {
    ojson err = error_of(b.call(c.method, c.params));
    EXPECT_EQ(err["code"], c.code) << c.method;
    EXPECT_EQ(err["message"], c.message) << c.method;
  }

  // An ordinary account: the server refuses, the page gets the generic text.
  b.result("auth.login", {{"email", "joe@x.io"}, {"password", "joe-password1"}});
  ojson err = error_of(b.call("admin.users_list"));
  EXPECT_EQ(err["code"], -32090);
  EXPECT_EQ(err["message"], "Acesso negado ou operação inválida");

  // Signs in over joe's session without a sign-out; the new account simply takes its place.
  b.result("auth.login", {{"email", "boss@x.io"}, {"password", "boss-password"}});
  ojson user = b.result("admin.user_create", {{"email", " ana@x.io "}})["user"];
  ASSERT_TRUE(user.is_object());
  EXPECT_EQ(user["email"], "ana@x.io");
  // The id is kept both as a number and as text, because the calls below pass it in both forms.
  int id = user["id"];
  std::string sid = std::to_string(id);
  // boss, joe and the new ana make three.
  EXPECT_EQ(b.result("admin.users_list")["users"].size(), 3u);
  EXPECT_TRUE(cloud.last("v3/admin/users/").is_object()) << "active list without a query";

  // Leaving out "active" deactivates, and an id given as text is accepted. In the next activation
  // the number 1 counts as true.
  EXPECT_EQ(b.result("admin.user_set_active", {{"id", sid}})["user"]["is_active"], false) << "active absent";
  EXPECT_TRUE(cloud.last("v3/admin/users/" + sid + "/deactivate/").is_object());
  EXPECT_EQ(b.result("admin.user_set_active", {{"id", id}, {"active", 1}})["user"]["is_active"], true);
  EXPECT_EQ(b.result("admin.user_reset_password", {{"id", id}})["user"]["must_change_password"], true);

  // A confirmation that is filled in but does not match gets the generic refusal, unlike the blank
  // one above, which has a code of its own.
  EXPECT_EQ(error_of(b.call("admin.user_delete", {{"id", id}, {"confirm", "wrong@x.io"}}))["code"], -32090);
  EXPECT_EQ(b.result("admin.user_delete", {{"id", id}, {"confirm", "ana@x.io"}}), ojson({{"ok", true}, {"result", nullptr}}));
  // Deletion moves the user to the trash: it is listed there and can be restored under the same
  // id.
  ojson trashed = b.result("admin.users_list", {{"trashed", true}})["users"];
  ASSERT_EQ(trashed.size(), 1u);
  EXPECT_EQ(trashed[0]["email"], "ana@x.io");
  EXPECT_TRUE(cloud.last("v3/admin/users/?trashed=1").is_object());
  EXPECT_EQ(b.result("admin.user_restore", {{"id", id}})["user"]["id"], id);

  EXPECT_EQ(error_of(b.call("admin.user_restore", {{"id", 99999}}))["code"], -32090) << "404";
  // Numeric text passes as an id, as above, but "abc" cannot be converted and ends as an internal
  // error instead of a refusal.
  EXPECT_EQ(error_of(b.call("admin.user_restore", {{"id", "abc"}}))["code"], -32603);
  EXPECT_EQ(error_of(b.call("admin.nope"))["message"], "Method not found");
}
