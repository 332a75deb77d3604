// The cloud API client against the cloud double: wire form, status mapping, transport failures,
// TLS verification and the connectivity probe.
#include "cloud/api.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>

#include "core/exceptions.hpp"
#include "core/pyrules.hpp"
#include "doubles/cloud_double.hpp"
#include "doubles/raw_http.hpp"

using namespace qv;
using namespace qv::api;
using qvtest::CloudDouble;

namespace {

// BaseUrl: sets QUORVANE_API_BASE_URL for the scope of a test.
struct BaseUrl {
  explicit BaseUrl(const std::string& v) { ::setenv("QUORVANE_API_BASE_URL", v.c_str(), 1); }
  // Unsets the variable instead of putting back an earlier value, so two BaseUrl objects must not
  // overlap in one scope: the inner one would leave the outer one without its address.
  ~BaseUrl() { ::unsetenv("QUORVANE_API_BASE_URL"); }
};

// Outcome of one call, reduced to a value that a table row can name. None means the call returned
// normally, and Plain stands for a std::exception outside the client's own types.
enum class Kind { None, Authy, Provisional, Outdated, MustChange, Api, TransportOther, Tls, Connection, Plain };

// Runs fn and turns whatever it throws into a Kind. The handlers are tried from top to bottom, so
// a specific type has to stay above any base it shares with the others, and std::exception has to
// stay last or it would swallow them all. Something not derived from std::exception passes through
// to the test.
Kind kind_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const AuthyTokenIssue&) {
    return Kind::Authy;
  } catch (const ProvisionalExpired&) {
    return Kind::Provisional;
  } catch (const OutdatedVersion&) {
    return Kind::Outdated;
  } catch (const MustChangePassword&) {
    return Kind::MustChange;
  } catch (const ApiError&) {
    return Kind::Api;
  } catch (const TransportError& e) {
    // A timeout and TransportKind::Other both come out as TransportOther. Tests that must tell
    // them apart, or look at the detail, catch TransportError themselves.
    if (e.kind == TransportKind::Tls) return Kind::Tls;
    if (e.kind == TransportKind::Connection) return Kind::Connection;
    return Kind::TransportOther;
  } catch (const std::exception&) {
    return Kind::Plain;
  }
  return Kind::None;
}

}  // namespace

TEST(ApiBaseUrl, ResolvedAtEveryCall) {
  struct Case {
    const char* env;
    std::string want;
  } cases[] = {
      {"http://h:1/api///  ", "http://h:1/api/"},
      {"  http://h:1/x", "http://h:1/x/"},
      {"", std::string(DEFAULT_BASE_URL)},
      {nullptr, std::string(DEFAULT_BASE_URL)},
  };
  for (auto& c : cases) {
    // setenv must not be given a null pointer, so the nullptr row takes the unset branch.
    if (c.env)
      ::setenv("QUORVANE_API_BASE_URL", c.env, 1);
    else
      ::unsetenv("QUORVANE_API_BASE_URL");
    EXPECT_EQ(resolve_base_url(), c.want) << (c.env ? c.env : "(unset)");
    EXPECT_EQ(API().request_url("v3.1/login/"), c.want + "v3.1/login/");
  }
  ::unsetenv("QUORVANE_API_BASE_URL");
  std::string def = DEFAULT_BASE_URL;
  // rfind with position 0 can match only at the start of the text, which makes this a starts-with
  // check.
  EXPECT_EQ(def.rfind("https://", 0), 0u);
  EXPECT_NE(def.find(":12012/api/"), std::string::npos);
}

TEST(ApiHash, Latin1BytesOnly) {
  // The well-known SHA-256 example for "abc": it pins a plain digest, without salt, written in
  // lowercase hex.
  EXPECT_EQ(hash_password("abc"), "ba7636373b41d9e2f21ad155e806639ad2ece9a3b7841b1c721466f4d865d212");
  // "é" is hashed as the one byte 0xE9, not as its two UTF-8 bytes.
  EXPECT_EQ(hash_password("\xC3\xA9"), "de2f9aa3c50f3d8910d18cd421e4fc65df66d7a4c22e875694756c44971ced29");
  // The euro sign is U+20AC, above the last Latin-1 code point U+00FF, so it has no single byte to
  // hash. It must throw rather than be replaced, since a substitute would make different passwords
  // share one hash.
  EXPECT_THROW(hash_password("\xE2\x82\xAC"), EncodeError);
}

TEST(ApiForm, EncodedInOrder) {
  // A space becomes "+", so a real plus has to become %2B to stay distinct from it. The dot is
  // left as it is, and the pairs keep the order in which they were given.
  EXPECT_EQ(form_encode({{"password", "ab"}, {"email", "a b+c@x.y"}, {"authy_token", ""}}),
            "password=ab&email=a+b%2Bc%40x.y&authy_token=");
}

TEST(ApiLogin, WireFormAndAuthenticator) {
  CloudDouble cloud;
  BaseUrl env(cloud.base_url());
  cloud.add_account({{"email", "ana@x.io"}, {"password", "s3cret-pass"}, {"authy_code", "123456"}});
  API api;
  // The account was added with an authy_code, so even the right password ends in Authy until the
  // code comes with it.
  EXPECT_EQ(kind_of([&] { api.login("ana@x.io", "s3cret-pass"); }), Kind::Authy);
  EXPECT_FALSE(api.auth()) << "a failed call changes nothing";
  // No code: the member is left out; an empty code is sent as an empty text.
  EXPECT_EQ(cloud.last("v3.1/login/")["body"], "password=" + hash_password("s3cret-pass") + "&email=ana%40x.io");
  EXPECT_EQ(kind_of([&] { api.login("ana@x.io", "s3cret-pass", std::string()); }), Kind::Authy);
  EXPECT_EQ(cloud.last("v3.1/login/")["body"],
            "password=" + hash_password("s3cret-pass") + "&email=ana%40x.io&authy_token=");

  ojson reply = api.login("ana@x.io", "s3cret-pass", std::string("123456"));
  auto req = cloud.last("v3.1/login/");
  EXPECT_EQ(req["headers"]["Content-Type"], "application/x-www-form-urlencoded");
  // Both earlier calls failed and left the client without an authenticator, so this sign-in had
  // nothing to put in the header.
  EXPECT_FALSE(req["headers"].contains("Authorization"));
  ASSERT_TRUE(api.auth());
  // A successful sign-in builds the authenticator from the email and the token of the reply; me()
  // below then sends exactly this header value.
  EXPECT_EQ(api.auth()->header_value(), "ApiKey ana@x.io:" + reply["token"].get<std::string>());
  for (auto m : {"salt", "hmac_salt"}) EXPECT_TRUE(reply[m].is_string()) << m;

  ojson me = api.me();
  EXPECT_EQ(me["email"], "ana@x.io");
  EXPECT_EQ(cloud.last("v3/account/me/")["headers"]["Authorization"], api.auth()->header_value());

  // login_with_hash sends the given hash unchanged.
  API again;
  // A new client has no authenticator yet, so the one found afterwards can only come from this
  // call.
  again.login_with_hash("ana@x.io", hash_password("s3cret-pass"), std::string("123456"));
  EXPECT_TRUE(again.auth());
}

TEST(ApiLogin, PasswordOutsideLatin1SendsNothing) {
  CloudDouble cloud;
  BaseUrl env(cloud.base_url());
  // The password is hashed before the request is built, so the failure comes before anything
  // reaches the network. The plain ASCII start of the text does not help: one character outside
  // Latin-1 rejects the whole password.
  EXPECT_THROW(API().login("a@b.c", "pre\xE2\x82\xAC"), EncodeError);
  EXPECT_EQ(cloud.requests().size(), 0u);
}

// Each row scripts one reply, makes one call and compares the Kind. The rows come in near pairs
// that show what decides the outcome: a 401 is Provisional only with the right error text and
// otherwise falls back to Api, even when the body is not JSON or, for the 403 rows, is JSON null.
TEST(ApiStatus, MappingInOrder) {
  CloudDouble cloud;
  BaseUrl env(cloud.base_url());
  struct Case {
    const char* name;
    std::string method, path;
    int status;
    std::string body;
    std::function<ojson(API&)> call;
    Kind want;
  };
  auto login = [](API& a) { return a.login("x@y.z", "pw"); };
  auto bulk_post = [](API& a) { return a.post("v3/terminal/bulk/", ojson::object()); };
  // Which statuses count as success depends on the call: the bulk post takes 201 but turns 200
  // into an ApiError, while the settings put takes 202. A 200 sign-in that parses but lacks the
  // token ends as Plain, whereas one that does not parse is a transport failure.
  Case cases[] = {
      {"487 sign-in", "POST", "/api/v3.1/login/", 487, "{}", login, Kind::Authy},
      {"401 provisional", "POST", "/api/v3.1/login/", 401, R"({"error": "provisional_expired"})", login,
       Kind::Provisional},
      {"401 other body", "POST", "/api/v3.1/login/", 401, R"({"error": "nope"})", login, Kind::Api},
      {"401 not json", "POST", "/api/v3.1/login/", 401, "<html>", login, Kind::Api},
      {"490 sign-in", "POST", "/api/v3.1/login/", 490, "{}", login, Kind::Outdated},
      {"490 get", "GET", "/api/v3/account/me/", 490, "{}", [](API& a) { return a.me(); }, Kind::Outdated},
      {"403 must change", "GET", "/api/v3/account/me/", 403, R"({"error": "must_change_password"})",
       [](API& a) { return a.me(); }, Kind::MustChange},
      {"403 other", "GET", "/api/v3/account/me/", 403, R"({"detail": "x"})", [](API& a) { return a.me(); },
       Kind::Api},
      {"403 null body", "GET", "/api/v3/account/me/", 403, "null", [](API& a) { return a.me(); }, Kind::Api},
      {"200 sign-in without token", "POST", "/api/v3.1/login/", 200, R"({"salt": "x"})", login, Kind::Plain},
      {"200 sign-in not json", "POST", "/api/v3.1/login/", 200, "<html>", login, Kind::TransportOther},
      {"200 to bulk post", "POST", "/api/v3/terminal/bulk/", 200, "{}", bulk_post, Kind::Api},
      {"201 to bulk post", "POST", "/api/v3/terminal/bulk/", 201, R"({"a": 1})", bulk_post, Kind::None},
      {"202 to settings put", "PUT", "/api/v2/setting/mobile/", 202, "{}",
       [](API& a) { return a.put("v2/setting/mobile/", ojson::object()); }, Kind::None},
      {"302 not followed", "GET", "/api/v3/account/me/", 302, "", [](API& a) { return a.me(); }, Kind::Api},
  };
  for (auto& c : cases) {
    cloud.script({{"method", c.method}, {"path", c.path}, {"status", c.status}, {"body", c.body}});
    // Each row gets its own client with a fixed authenticator, so a result cannot depend on the
    // row before it.
    API api("x@y.z", "tok");
    EXPECT_EQ(kind_of([&] { c.call(api); }), c.want) << c.name;
  }
  // ApiError carries the body text.
  cloud.script({{"method", "GET"}, {"path", "/api/v3/account/me/"}, {"status", 400}, {"body", "bad thing"}});
  // kind_of would drop the text of the error, so this call is caught by hand; ADD_FAILURE covers
  // the case where nothing is thrown.
  try {
    API("x@y.z", "tok").me();
    ADD_FAILURE() << "no error";
  } catch (const ApiError& e) {
    EXPECT_STREQ(e.what(), "bad thing");
  }
  // A sign-in reply flagged for a password change succeeds; the caller decides.
  cloud.add_account({{"email", "p@x.io"}, {"password", "provisional1"}, {"must_change_password", true}});
  EXPECT_EQ(API().login("p@x.io", "provisional1")["must_change_password"], true);
}

// Follows one user through create, deactivate, activate, reset, delete and restore. The order
// matters, because each step acts on the id from the first reply and the restore needs the delete
// before it.
TEST(ApiAdmin, PathsBodiesAndStatuses) {
  CloudDouble cloud;
  BaseUrl env(cloud.base_url());
  cloud.add_account({{"email", "boss@x.io"}, {"password", "boss-password"}, {"is_admin", true}});
  API api;
  api.login("boss@x.io", "boss-password");
  ojson created = api.admin_user_create("new@x.io");
  int64_t id = created["id"].get<int64_t>();
  EXPECT_EQ(cloud.last("v3/admin/users/")["body"], R"({"email": "new@x.io"})"_json.dump());
  EXPECT_TRUE(api.admin_users_list().is_array());
  EXPECT_TRUE(cloud.last("v3/admin/users/").is_object());
  api.admin_users_list(true);
  EXPECT_TRUE(cloud.last("v3/admin/users/?trashed=1").is_object());
  // Ids are written in decimal whatever their JSON form.
  EXPECT_EQ(api.admin_user_set_active(ojson(std::to_string(id)), false)["is_active"], false);
  EXPECT_TRUE(cloud.last("v3/admin/users/" + std::to_string(id) + "/deactivate/").is_object());
  // The fraction is dropped, not rounded up or refused: with id 7, the text "7" above and the
  // number 7.5 here both address user 7.
  EXPECT_EQ(api.admin_user_set_active(ojson(double(id) + 0.5), true)["is_active"], true);
  api.admin_user_reset_password(id);
  EXPECT_TRUE(cloud.last("v3/admin/users/" + std::to_string(id) + "/reset_password/").is_object());
  // A confirmation that is not the user's email is refused, which leaves the user in place for the
  // real delete on the next line.
  EXPECT_EQ(kind_of([&] { api.admin_user_delete(id, "other@x.io"); }), Kind::Api);
  EXPECT_TRUE(api.admin_user_delete(id, "new@x.io").is_null()) << "204 gives null";
  auto del = cloud.last("v3/admin/users/" + std::to_string(id) + "/");
  EXPECT_EQ(del["method"], "DELETE");
  EXPECT_EQ(del["body"], R"({"confirm":"new@x.io"})");
  EXPECT_EQ(api.admin_user_restore(id)["id"], id);

  size_t before = cloud.requests().size();
  EXPECT_THROW(api.admin_user_restore("abc"), BadUserId);
  EXPECT_THROW(api.admin_user_delete(nullptr, "x"), BadUserId);
  EXPECT_EQ(cloud.requests().size(), before) << "a bad id sends nothing";
}

TEST(ApiTransport, FailureKinds) {
  CloudDouble cloud;
  {
    // Nothing is expected to listen on a port just reported free, so the connection is refused at
    // once. The probe reports this as a result object, while login throws.
    BaseUrl env("http://127.0.0.1:" + std::to_string(qvtest::free_port()) + "/api");
    EXPECT_EQ(kind_of([] { API().login("a@b.c", "pw"); }), Kind::Connection);
    ojson p = probe_connection();
    EXPECT_EQ(p["ok"], false);
    EXPECT_EQ(p["reason"], "no_network");
    EXPECT_EQ(p["detail"], "connection_refused");
  }
  {
    BaseUrl env(cloud.base_url());
    // The double takes the request and hangs up without a status. That counts as a connection
    // failure, just like a refused port.
    cloud.script({{"path", "/api/v3.1/login/"}, {"action", "close"}});
    EXPECT_EQ(kind_of([] { API().login("a@b.c", "pw"); }), Kind::Connection);
    // Any status means reachable.
    ojson p = probe_connection();
    EXPECT_EQ(p["ok"], true);
    EXPECT_EQ(p["reachable"], true);
    EXPECT_EQ(p["status"], 401);
    EXPECT_EQ(p["base_url"], cloud.base_url());
    EXPECT_FALSE(cloud.last("v3.1/login/")["headers"].contains("Authorization"));
    cloud.script({{"path", "/api/v3.1/login/"}, {"status", 405}, {"body", ""}});
    EXPECT_EQ(probe_connection()["status"], 405);
  }
  // One address has a scheme the client does not accept and the other an IPv6 bracket that is
  // never closed. Both fail as configuration, not as a missing network.
  for (std::string bad : {"ftp://127.0.0.1/api", "http://[::1/api"}) {
    BaseUrl env(bad);
    EXPECT_EQ(kind_of([] { API().login("a@b.c", "pw"); }), Kind::TransportOther) << bad;
    EXPECT_EQ(probe_connection()["reason"], "config_error") << bad;
  }
}

TEST(ApiTls, VerifiedAgainstTheTrustedAuthority) {
  CloudDouble cloud({.tls = true});
  BaseUrl env(cloud.base_url());
  cloud.add_account({{"email", "t@x.io"}, {"password", "tls-password"}});
  EXPECT_EQ(kind_of([] { API().login("t@x.io", "tls-password"); }), Kind::Tls);
  ojson p = probe_connection();
  EXPECT_EQ(p["reason"], "tls_error");
  EXPECT_FALSE(p.contains("detail"));
  qv::api::testing::set_ca_file(cloud.ca_file());
  API api;
  EXPECT_NO_THROW(api.login("t@x.io", "tls-password"));
  EXPECT_EQ(probe_connection()["ok"], true);
  // The CA file applies to clients created later as well, so it is put back before the test ends.
  // The sign-in after it shows that trust is gone again for a new client.
  qv::api::testing::set_ca_file("");
  EXPECT_EQ(kind_of([] { API().login("t@x.io", "tls-password"); }), Kind::Tls);
}

// A reply past MAX_REPLY_BYTES fails the call, announced or not, instead of being collected whole.
TEST(ApiTransport, ReplyCap) {
  const size_t cap = API::MAX_REPLY_BYTES;
  struct Case {
    size_t size;
    bool announced;
    bool fits;
  } cases[] = {{cap + 1, true, false}, {cap + 1, false, false}, {1000, false, true}};
  for (const auto& c : cases) {
    qvtest::RawHttpServer server([&](int fd, const std::string&) {
      // Without a Content-Length the body ends when the connection closes, so the client learns
      // the size only by counting what arrives. The 1000-byte row shows that a missing length
      // alone is no reason to fail.
      std::string head = c.announced ? "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(c.size) + "\r\n\r\n"
                                     : std::string("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
      if (!qvtest::RawHttpServer::send_all(fd, head + "[")) return;
      const std::string block(1 << 16, ' ');
      // The body is one JSON array padded with blanks to exactly c.size bytes. Counting starts at
      // 1 for the "[" already sent and stops one short for the "]": 1000 gives 1 + 998 + 1, which
      // parses to an empty array.
      for (size_t sent = 1; sent < c.size - 1;) {
        size_t n = std::min(block.size(), c.size - 1 - sent);
        // A client that gives up at the cap closes its end, so a failed send is an expected way
        // out here and not an error.
        if (!qvtest::RawHttpServer::send_all(fd, block.substr(0, n))) return;
        sent += n;
      }
      qvtest::RawHttpServer::send_all(fd, "]");
    });
    BaseUrl env(server.url("/api/"));
    try {
      ojson r = API("u@x.io", "k").get("v3/terminal/bulk/");
      EXPECT_TRUE(c.fits) << c.size;
      EXPECT_EQ(r, ojson::array());
    } catch (const TransportError& e) {
      EXPECT_FALSE(c.fits) << c.size;
      EXPECT_EQ(e.kind, TransportKind::Other);
      EXPECT_EQ(e.detail, "reply_too_large");
    }
  }
}

// The deadline covers the whole call: a server that sends its headers and then two bytes a second
// ends the call at the deadline (a low-speed limit alone would keep reading as long as bytes come).
TEST(ApiTransport, DeadlineCoversATrickle) {
  qvtest::RawHttpServer server([&](int fd, const std::string&) {
    qvtest::trickle(fd, server, 100000, 1, std::chrono::milliseconds(500), std::chrono::seconds(30));
  });
  BaseUrl env(server.url("/api/"));
  qv::api::testing::set_deadline(std::chrono::milliseconds(1500));
  auto start = std::chrono::steady_clock::now();
  try {
    API("u@x.io", "k").get("v3/terminal/bulk/");
    ADD_FAILURE() << "the trickle was read to its end";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind, TransportKind::Timeout);
    EXPECT_EQ(e.detail, "read_timeout");
  }
  // The deadline is not bound to one API object, so it is set back to zero here for the tests that
  // follow.
  qv::api::testing::set_deadline(std::chrono::milliseconds(0));
  // Ten seconds lies well between the 1.5-second deadline and the 30-second trickle, which leaves
  // room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}
