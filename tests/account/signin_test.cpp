// Sign-in through the real backend against the cloud double: the error table, the wire form, the
// offline proof, the return online and sign-out.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "account_env.hpp"

using namespace qvtest;

namespace {

// Lowercase hex, high half of each byte first: the byte 0xE9 becomes "e9". It hashes raw bytes, so
// the caller decides the encoding; the tests pass Latin-1 bytes where the backend is expected to
// hash Latin-1.
std::string sha_hex(const std::string& bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : md) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}


// Leaves out the second-factor code; calls that need one, or that leave out the password, spell
// out their parameters.
ojson login_params(const std::string& email, const std::string& password) {
  return {{"email", email}, {"password", password}};
}

}  // namespace

// Drives one backend through every row in turn, then through a good sign-in, and lastly starts two
// more backends on the same home with unusable base URLs. The order matters: until the good
// sign-in there is no offline proof on disk, which is why the dropped connection reports
// offline_available false.
TEST(SignIn, ErrorTable) {
  CloudDouble cloud;
  TempDir home("qvhome-");
  cloud.add_account({{"email", "ana@x.io"}, {"password", "right-password"}, {"salt_bytes", 8}});
  cloud.add_account({{"email", "twofa@x.io"}, {"password", "right-password"}, {"salt_bytes", 8}, {"authy_code", "424242"}});
  cloud.add_account({{"email", "old@x.io"}, {"password", "provisional"}, {"provisional_expired", true}});
  Backend b(home.path(), cloud.base_url());

  struct Case {
    const char* name;
    // Runs right before the row's call, so a scripted reply is waiting when the sign-in request
    // arrives.
    std::function<void()> setup;
    ojson params;
    int code;
    std::string message;
    // Null means the error must carry no data member at all, not that it carries a null one.
    ojson data;
  };
  auto nothing = [] {};
  Case cases[] = {
      {"needs 2fa", nothing, login_params("twofa@x.io", "right-password"), -32010, "Código 2FA necessário",
       {{"needs_2fa", true}}},
      {"wrong 2fa", nothing, {{"email", "twofa@x.io"}, {"password", "right-password"}, {"authy_token", "1"}}, -32010,
       "Código 2FA necessário", {{"needs_2fa", true}}},
      {"outdated", [&] { cloud.script({{"path", "/api/v3.1/login/"}, {"status", 490}, {"body", "{}"}}); },
       login_params("ana@x.io", "right-password"), -32011, "Versão do cliente incompatível com o servidor", nullptr},
      {"missing email", nothing, login_params("   ", "pw"), -32012, "email e password são obrigatórios", nullptr},
      {"missing password", nothing, {{"email", "ana@x.io"}}, -32012, "email e password são obrigatórios", nullptr},
      {"refused", nothing, login_params("ana@x.io", "wrong-password"), -32012, "E-mail ou senha incorretos", nullptr},
      {"provisional expired", nothing, login_params("old@x.io", "provisional"), -32013, "Senha provisória expirada",
       {{"provisional_expired", true}}},
      {"dropped connection", [&] { cloud.script({{"path", "/api/v3.1/login/"}, {"action", "close"}}); },
       login_params("ana@x.io", "right-password"), -32014, "Sem conexão com o servidor",
       {{"offline_available", false}}},
      {"success body not json",
       [&] { cloud.script({{"path", "/api/v3.1/login/"}, {"status", 200}, {"body", "<html>"}}); },
       login_params("ana@x.io", "right-password"), -32017,
       "Erro ao contatar o servidor da API (verifique a URL configurada)", nullptr},
      {"success without the account's salts",
       [&] {
         // A 200 that holds a token but not all the salts the account needs is treated as a
         // failure; the log line checked after the loop gives the reason, since the reply says
         // just "internal_error".
         cloud.script({{"path", "/api/v3.1/login/"}, {"status", 200}, {"body", R"({"token": "t", "salt": "c2FsdHNhbHQ="})"}});
       },
       login_params("ana@x.io", "right-password"), -32603, "internal_error", nullptr},
      {"must change on sign-in (no code of its own)",
       [&] {
         cloud.script({{"path", "/api/v3.1/login/"}, {"status", 403}, {"body", R"({"error": "must_change_password"})"}});
       },
       login_params("ana@x.io", "right-password"), -32603, "internal_error", nullptr},
  };
  for (auto& c : cases) {
    c.setup();
    ojson err = error_of(b.call("auth.login", c.params));
    // Stops here with the row's name if the call succeeded; indexing a null value would otherwise
    // go on with empty members and hide the cause.
    ASSERT_TRUE(err.is_object()) << c.name;
    EXPECT_EQ(err["code"], c.code) << c.name;
    EXPECT_EQ(err["message"], c.message) << c.name;
    if (c.data.is_null())
      EXPECT_FALSE(err.contains("data")) << c.name;
    else
      EXPECT_EQ(err["data"], c.data) << c.name;
  }
  EXPECT_EQ(b.result("auth.status")["logged_in"], false) << "failed sign-ins change nothing";
  // The log comes from another process and may lag behind the reply, hence the wait instead of a
  // single look.
  EXPECT_TRUE(wait_until([&] { return b.sc->stderr_text().find("sign-in reply without salts") != std::string::npos; },
                         std::chrono::seconds(5)))
      << "a reply without salts is named as such";

  // The right code opens the account.
  auto ok = b.result("auth.login", {{"email", "twofa@x.io"}, {"password", "right-password"}, {"authy_token", "424242"}});
  EXPECT_EQ(ok["logged_in"], true);
  // The password leaves as a SHA-256 hex digest, not as text, and the second-factor code is
  // appended last, present just when one was given.
  EXPECT_EQ(cloud.last("v3.1/login/")["body"], "password=" + sha_hex("right-password") + "&email=twofa%40x.io&authy_token=424242");
  b.sc->stop();

  // Unreachable server with a sentinel on disk: the offline sign-in is offered.
  Backend down(home.path(), closed_port_url());
  // ana has not signed in on this home, twofa has, and the offer is made all the same: it depends
  // on the proof on disk, not on the address typed.
  ojson err = error_of(down.call("auth.login", login_params("ana@x.io", "right-password")));
  EXPECT_EQ(err["code"], -32014);
  EXPECT_EQ(err["data"], ojson({{"offline_available", true}}));
  // A base URL the client cannot use.
  Backend bad(home.path(), "ftp://127.0.0.1:1/api/");
  // The ftp scheme gives the same answer as a success body that is not JSON: both point the user
  // to the configured URL.
  err = error_of(bad.call("auth.login", login_params("ana@x.io", "right-password")));
  EXPECT_EQ(err["code"], -32017);
  EXPECT_EQ(err["message"], "Erro ao contatar o servidor da API (verifique a URL configurada)");
}

// The backend is started without being told of the double's certificate authority, so the
// handshake must fail. The failure has its own code, apart from the one for "no connection", and
// carries no offer of an offline sign-in.
TEST(SignIn, TlsWithoutTheTestAuthorityFails) {
  CloudDouble cloud({.tls = true});
  cloud.add_account({{"email", "ana@x.io"}, {"password", "right-password"}, {"salt_bytes", 8}});
  TempDir home("qvhome-");
  Backend b(home.path(), cloud.base_url());
  ojson err = error_of(b.call("auth.login", login_params("ana@x.io", "right-password")));
  EXPECT_EQ(err["code"], -32016);
  EXPECT_EQ(err["message"], "Falha de TLS ao conectar (verifique o certificado do servidor)");
  EXPECT_FALSE(err.contains("data"));
  // The connection probe reports the same failure as a normal result with a reason, along with the
  // URL it tried, so a settings page can show both.
  ojson probe = b.result("auth.test_connection");
  EXPECT_EQ(probe["ok"], false);
  EXPECT_EQ(probe["reason"], "tls_error");
  EXPECT_EQ(probe["base_url"], cloud.base_url());
}

// Follows one sign-in outward to the bytes sent and inward to the files written. The account has
// an accent in both address and password, because the two are encoded differently.
TEST(SignIn, WireFormStateAndFiles) {
  CloudDouble cloud;
  TempDir home("qvhome-");
  // "é" is sent as the hash of the one byte 0xE9.
  cloud.add_account({{"email", "zoé@x.io"}, {"password_hash", sha_hex("caf\xE9-password")}, {"salt_bytes", 16},
                     {"is_admin", true}});
  Backend b(home.path(), cloud.base_url());

  // The euro sign is U+20AC, above 0xFF, so it has no Latin-1 byte and the digest cannot be
  // formed.
  ojson euro = error_of(b.call("auth.login", login_params("zoé@x.io", "caf€-password")));
  EXPECT_EQ(euro["code"], -32603) << "a password outside Latin-1 fails";
  EXPECT_EQ(cloud.requests().size(), 0u) << "...before anything is sent";

  ojson r = b.result("auth.login", login_params("  zoé@x.io ", "café-password"));
  EXPECT_EQ(r, ojson({{"logged_in", true}, {"username", "zoé@x.io"}, {"must_change_password", false}, {"is_admin", true}}));
  ojson req = cloud.last("v3.1/login/");
  // The same letter takes two forms here: in the address it is UTF-8, percent-encoded as %C3%A9,
  // and in the password it is hashed as the single byte 0xE9.
  EXPECT_EQ(req["body"], "password=" + sha_hex("caf\xE9-password") + "&email=zo%C3%A9%40x.io");
  EXPECT_FALSE(req["headers"].contains("Authorization"));

  // The account's token authenticates later calls.
  ojson acc = cloud.add_account({{"email", "zoé@x.io"}});
  b.result("admin.users_list");
  // In the header the address stands as plain UTF-8, without the percent-encoding of the form
  // body.
  EXPECT_EQ(cloud.last("v3/admin/users/")["headers"]["Authorization"], "ApiKey zoé@x.io:" + acc["token"].get<std::string>());

  std::string config = slurp(b.sc->app_dir() / "config");
  EXPECT_NE(config.find("[User]"), std::string::npos);
  EXPECT_NE(config.find(acc["token"].get<std::string>()), std::string::npos);
  EXPECT_NE(config.find(acc["salt"].get<std::string>()), std::string::npos);
  // In this file the accent is written as a JSON escape, so the text stays pure ASCII. last_synced
  // is null because a sign-in alone does not sync.
  EXPECT_EQ(slurp(b.sc->app_dir() / "account.json"), R"({"email": "zo\u00e9@x.io", "last_synced": null})");
  struct stat st{};
  // The mode is checked because the sentinel can be opened with the account's password; no one but
  // the owner may read it.
  ASSERT_EQ(::stat((b.sc->app_dir() / "sentinel").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(slurp(b.sc->app_dir() / "sentinel").substr(0, 2), "BA") << "16-byte salts seal version 4";

  ojson status = b.result("auth.status");
  EXPECT_EQ(status, ojson({{"logged_in", true}, {"username", "zoé@x.io"}, {"offline", false}, {"is_admin", true},
                           {"must_change_password", false}, {"offline_available", true}}));
  std::string log = b.sc->stderr_text();
  // The digest is searched for as well as the password, since the digest is what the server
  // accepts at sign-in.
  for (std::string secret : {std::string("café-password"), sha_hex("caf\xE9-password"), acc["token"].get<std::string>()})
    EXPECT_EQ(log.find(secret), std::string::npos) << "secret in the log";
}

// A sign-in with a provisional password succeeds, but the session is held back until the password
// is changed.
TEST(SignIn, PasswordChangeDue) {
  CloudDouble cloud;
  TempDir home("qvhome-");
  cloud.add_account({{"email", "new@x.io"}, {"password", "provisional1"}, {"salt_bytes", 8}, {"must_change_password", true}});
  Backend b(home.path(), cloud.base_url());
  ojson r = b.result("auth.login", login_params("new@x.io", "provisional1"));
  EXPECT_EQ(r["must_change_password"], true);
  EXPECT_FALSE(fs::exists(b.sc->app_dir() / "sentinel")) << "no sentinel without a vault key";
  EXPECT_EQ(b.result("auth.status")["must_change_password"], true);
  ojson err = error_of(b.call("admin.users_list"));
  // The same code as for a signed-out caller, although auth.login has just succeeded: while a
  // change is due, this admin call stays closed.
  EXPECT_EQ(err["code"], -32020);
}

// Three blocks share one home, and each ends its backend before the next one starts. The first
// leaves the sentinel and account.json behind, and the other two sign in offline from them.
TEST(SignIn, OfflineReconnectAndSignOut) {
  CloudDouble cloud;
  TempDir home("qvhome-");
  cloud.add_account({{"email", "ana@x.io"}, {"password", "right-password"}, {"salt_bytes", 8}});
  fs::path app = home.path() / ".quorvane";
  {
    Backend b(home.path(), cloud.base_url());
    // With no sentinel yet, even the right password is refused, and with a code of its own, so the
    // user is told to connect first and not that the password is wrong.
    ojson err = error_of(b.call("auth.login_offline", {{"password", "right-password"}}));
    EXPECT_EQ(err["code"], -32015) << "no offline sign-in before an online one";
    EXPECT_EQ(err["message"], "Primeiro acesso exige conexão");
    EXPECT_EQ(err["data"], ojson({{"no_offline", true}}));
    EXPECT_EQ(b.result("auth.reconnect"), ojson({{"online", false}})) << "signed out";

    b.result("auth.login", login_params("ana@x.io", "right-password"));
    cloud.clear_requests();
    EXPECT_EQ(b.result("auth.reconnect"), ojson({{"online", true}, {"synced", false}}));
    EXPECT_EQ(cloud.requests().size(), 0u) << "online: nothing is sent";

    // Sign-out removes the account and sync sections and keeps the settings.
    std::ofstream(app / "config", std::ios::app) << "\n[Settings]\nterminal_font = mono\n\n[CloudSynchronization]\nlast_synced = 7\n";
    // The second round finds nothing left to remove and must give the same answer.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(b.result("auth.logout"), ojson({{"logged_in", false}}));
    std::string config = slurp(app / "config");
    EXPECT_EQ(config.find("[User]"), std::string::npos);
    EXPECT_EQ(config.find("[CloudSynchronization]"), std::string::npos);
    EXPECT_NE(config.find("terminal_font = mono"), std::string::npos);
    EXPECT_TRUE(fs::exists(app / "sentinel")) << "sign-out keeps the offline files";
    EXPECT_EQ(b.result("auth.status")["logged_in"], false);

    // A refused online sign-in and a wrong offline password read the same.
    ojson online = error_of(b.call("auth.login", login_params("ana@x.io", "wrong-password")));
    // The whole error objects are compared, so code, message and data must all match. An empty
    // offline password is treated as a wrong one too, not as a missing field.
    for (std::string pw : {"", "wrong-password"}) {
      ojson offline = error_of(b.call("auth.login_offline", {{"password", pw}}));
      EXPECT_EQ(offline, online) << pw;
    }
    ojson off = b.result("auth.login_offline", {{"password", "right-password"}});
    EXPECT_EQ(off, ojson({{"logged_in", true}, {"username", "ana@x.io"}, {"offline", true},
                          {"must_change_password", false}, {"is_admin", false}}));
    EXPECT_EQ(slurp(app / "config").find("[User]"), std::string::npos) << "offline sign-in leaves the config";

    // Back online: the stored hash is sent again, the session leaves offline mode and syncs once
    // (never synced on this home: a pull first, then the push and the pull).
    cloud.clear_requests();
    EXPECT_EQ(b.result("auth.reconnect"), ojson({{"online", true}, {"synced", true}}));
    // reconnect was given no password, so the digest must come from what the offline sign-in kept
    // in the session.
    EXPECT_EQ(cloud.last("v3.1/login/")["body"], "password=" + sha_hex("right-password") + "&email=ana%40x.io");
    std::vector<std::string> bulk;
    // Keeps just the bulk calls, in order of arrival, and leaves out the sign-in and whatever else
    // was sent. Three entries, GET, POST, GET, mean a single sync with the extra first pull.
    for (const ojson& r : cloud.requests())
      if (r["path"] == "/api/v3/terminal/bulk/") bulk.push_back(r["method"]);
    EXPECT_EQ(bulk, (std::vector<std::string>{"GET", "POST", "GET"}));
    EXPECT_EQ(b.result("auth.status")["offline"], false);
    // Going online stores the account section again, which the sign-out had removed and the
    // offline sign-in had left out.
    EXPECT_NE(slurp(app / "config").find("[User]"), std::string::npos);
  }
  {
    // Unreachable: stays offline.
    Backend b(home.path(), closed_port_url());
    b.result("auth.login_offline", {{"password", "right-password"}});
    // Here online false means the server could not be reached. The session goes on as before and a
    // later attempt is possible.
    EXPECT_EQ(b.result("auth.reconnect"), ojson({{"online", false}}));
    EXPECT_EQ(b.result("auth.status")["offline"], true);
  }
  {
    // The server no longer takes the password (an administrator reset it): stays offline.
    cloud.add_account({{"email", "ana@x.io"}, {"password", "reset-by-admin"}});
    Backend b(home.path(), cloud.base_url());
    b.result("auth.login_offline", {{"password", "right-password"}});
    // The server did answer, so online is true, yet the session remains offline. The extra member
    // is what tells the page to ask for the new password instead of trying again.
    EXPECT_EQ(b.result("auth.reconnect"), ojson({{"online", true}, {"credentials_changed", true}}));
    EXPECT_EQ(b.result("auth.status")["offline"], true);
    // Without account.json the offline session has no e-mail and cannot go back online.
    fs::remove(app / "account.json");
    // Signing in again in the same process reads the address afresh. The sentinel alone is enough
    // to open the session, so a lost account.json gives an empty name and no error.
    EXPECT_EQ(b.result("auth.login_offline", {{"password", "right-password"}})["username"], "");
    // The server is up this time; without an address there is nothing to sign in with, so the
    // answer is the same as for an unreachable one.
    EXPECT_EQ(b.result("auth.reconnect"), ojson({{"online", false}}));
  }
}

// A configuration file the INI reader refuses never makes signing in impossible: the sign-in sets it
// aside as config.corrupt and writes a fresh one, and the next sign-in reads that one as it is.
TEST(SignIn, UnreadableConfigurationFileIsSetAside) {
  CloudDouble cloud;
  cloud.add_account({{"email", "ana@x.io"}, {"password", "right-password"}, {"salt_bytes", 8}});
  // Each text breaks a different rule of the INI reader, so a reader that grew tolerant of one of
  // them would show up in its own row.
  const char* damaged[] = {
      "[User]\nusername = a@x.io\nusername = b@x.io\n",       // a repeated key
      "[Settings]\nsynchronize_key = no\n\n[Settings]\nx = 1\n",  // a repeated section
      "last_synced = T\n[User]\n",                               // a line outside any section
  };
  for (const char* text : damaged) {
    TempDir home("qvhome-");
    fs::create_directories(home.path() / ".quorvane");
    // Written before the backend starts, so that the damaged file is what its first sign-in finds.
    // Each row has a home of its own, and so its own config.corrupt.
    qv::write_small_file(home.path() / ".quorvane" / "config", text);
    Backend b(home.path(), cloud.base_url());
    ojson r = b.call("auth.login", login_params("ana@x.io", "right-password"));
    // Uses call and not result, so that a refusal can be printed whole next to the text that
    // caused it.
    ASSERT_TRUE(r.contains("result")) << text << " " << r.dump();
    EXPECT_EQ(r["result"]["logged_in"], true) << text;
    // The damaged file is kept byte for byte, so settings in it can still be recovered by hand.
    EXPECT_EQ(slurp(home.path() / ".quorvane" / "config.corrupt"), text);
    std::string fresh = slurp(home.path() / ".quorvane" / "config");
    // rfind with position 0 tests for a prefix: the account section must open the fresh file.
    EXPECT_EQ(fresh.rfind("[User]\nusername = ana@x.io\n", 0), 0u) << fresh;
    b.result("auth.logout");
    // The sign-out has rewritten the fresh file in between. If the second sign-in refused that
    // file, it would be set aside in turn and config.corrupt would no longer hold the first text,
    // which the next check would catch.
    ASSERT_TRUE(b.call("auth.login", login_params("ana@x.io", "right-password")).contains("result")) << text;
    EXPECT_EQ(slurp(home.path() / ".quorvane" / "config.corrupt"), text);  // nothing set aside twice
  }
}
