// The request parameter readers and the sign-in gate: tables of values and of sign-in states, and
// every namespace's refusal through the router.
#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "core/crypto/rncryptor.hpp"
#include "core/async.hpp"
#include "rpc/account.hpp"
#include "rpc/admin.hpp"
#include "rpc/exec.hpp"
#include "rpc/keys.hpp"
#include "rpc/params.hpp"
#include "rpc/probe.hpp"
#include "rpc/router.hpp"
#include "rpc/term.hpp"
#include "rpc/vault.hpp"
#include "app/session.hpp"

using namespace qv;
using namespace qv::rpc;

namespace {

ojson J(const char* s) { return ojson::parse(s); }

// The params every reader case reads from; "absent" is never a member.
const ojson P = J(R"({"null": null, "text": "a b", "blank": "", "spaced": " 7 ", "int": 12, "zero": 0,
  "float": 3.9, "true": true, "false": false, "list": [1], "empty_list": [], "object": {"x": 1},
  "digits": " 12 ", "zero_text": "0", "word": "x1", "neg": -4})");

}  // namespace

TEST(Params, MemberAndPresence) {
  struct Case {
    const char* key;
    bool present, non_null;
    const char* member;
  };
  const Case cases[] = {
      {"absent", false, false, "null"}, {"null", true, false, "null"},  {"text", true, true, "\"a b\""},
      {"zero", true, true, "0"},        {"false", true, true, "false"}, {"object", true, true, R"({"x":1})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(param::present(P, c.key), c.present) << c.key;
    EXPECT_EQ(param::non_null(P, c.key), c.non_null) << c.key;
    EXPECT_EQ(param::member(P, c.key).dump(), c.member) << c.key;
  }
  // Params that are not an object hold no member.
  for (const char* params : {"[1]", "5", "\"text\"", "true", R"([{"text": "a"}])"}) {
    ojson p = J(params);
    EXPECT_FALSE(param::present(p, "text")) << params;
    EXPECT_TRUE(param::member(p, "text").is_null()) << params;
    EXPECT_EQ(param::any_text(p, "text"), "") << params;
    EXPECT_EQ(param::integer(p, "text", 9), 9) << params;
    EXPECT_TRUE(param::flag(p, "text", true)) << params;
    EXPECT_FALSE(param::id(p, "text")) << params;
  }
}

TEST(Params, Text) {
  struct Case {
    const char* key;
    const char* strict;  // nullptr: KindError
    const char* any;
  };
  const Case cases[] = {
      {"absent", "", ""},         {"null", "", ""},           {"text", "a b", "a b"},       {"blank", "", ""},
      {"int", nullptr, "12"},     {"float", nullptr, "3.9"},  {"true", nullptr, "True"},    {"false", nullptr, "False"},
      {"list", nullptr, "[1]"},   {"object", nullptr, R"({"x":1})"},
  };
  for (const Case& c : cases) {
    if (c.strict) {
      EXPECT_EQ(param::text(P, c.key), c.strict) << c.key;
      EXPECT_EQ(param::text(param::member(P, c.key)), c.strict) << c.key;
    } else {
      EXPECT_THROW(param::text(P, c.key), param::KindError) << c.key;
      EXPECT_THROW(param::text(param::member(P, c.key)), param::KindError) << c.key;
    }
    EXPECT_EQ(param::any_text(P, c.key), c.any) << c.key;
    EXPECT_EQ(param::any_text(param::member(P, c.key)), c.any) << c.key;
  }
  // A kind error is not an RpcError: the router answers it with -32603 and the page sees no text.
  try {
    param::text(P, "int");
    FAIL() << "no KindError";
  } catch (const RpcError&) {
    FAIL() << "a kind error must not reach the page as an RpcError";
  } catch (const std::invalid_argument&) {
  }
}

TEST(Params, IntegerAndFlag) {
  struct Case {
    const char* key;
    int64_t integer;  // with default 99
    bool flag_false, flag_true;  // with default false, with default true
  };
  const Case cases[] = {
      {"absent", 99, false, true}, {"null", 99, false, false},  {"int", 12, true, true},
      {"zero", 0, false, false},   {"neg", -4, true, true},     {"float", 3, true, true},
      {"spaced", 7, true, true},   {"text", 99, true, true},    {"blank", 99, false, false},
      {"true", 1, true, true},     {"false", 0, false, false},  {"list", 99, true, true},
      {"empty_list", 99, false, false}, {"object", 99, true, true}, {"zero_text", 0, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(param::integer(P, c.key, 99), c.integer) << c.key;
    EXPECT_EQ(param::flag(P, c.key), c.flag_false) << c.key;
    EXPECT_EQ(param::flag(P, c.key, true), c.flag_true) << c.key;
  }
}

TEST(Params, Id) {
  struct Case {
    const char* key;
    const char* id;  // nullptr: none
  };
  const Case cases[] = {
      {"absent", nullptr}, {"null", nullptr},   {"blank", nullptr},  {"zero", nullptr},
      {"false", nullptr},  {"zero_text", nullptr}, {"int", "12"},     {"digits", "12"},
      {"word", "\"x1\""},  {"true", "true"},
  };
  for (const Case& c : cases) {
    auto got = param::id(P, c.key);
    auto got_value = param::id(param::member(P, c.key));
    if (!c.id) {
      EXPECT_FALSE(got) << c.key;
      EXPECT_FALSE(got_value) << c.key;
    } else {
      ASSERT_TRUE(got) << c.key;
      EXPECT_EQ(got->dump(), c.id) << c.key;
      EXPECT_EQ(got_value->dump(), c.id) << c.key;
    }
  }
}

namespace {

enum State { SignedOut, PendingChange, NoCipher, Unlocked };

void set_session(State st) {
  session::reset();
  if (st == SignedOut) return;
  SessionState s;
  s.logged_in = true;
  s.username = "ana@x.io";
  s.must_change_password = st == PendingChange;
  if (st == Unlocked) s.cryptor = std::make_shared<RNCryptor>("pw", std::string(8, 's'), std::string(8, 'h'));
  session::begin(std::move(s));
}

// refusal_code: the code require_sign_in throws, or 0 when the gate lets the state through.
int refusal_code(const SignInGate& gate, std::string* message = nullptr) {
  try {
    require_sign_in(gate);
    return 0;
  } catch (const RpcError& e) {
    EXPECT_FALSE(e.data) << "a refusal carries no data";
    if (message) *message = e.message;
    return e.code;
  }
}

ojson call(const std::string& method, const ojson& params) {
  ojson req = {{"id", 1}, {"method", method}, {"params", params}};
  std::promise<ojson> done;
  auto fut = done.get_future();
  auto& loop = qv::loop();
  loop.restart();
  boost::asio::co_spawn(loop, handle_rpc(req), [&](std::exception_ptr e, ojson r) {
    if (e) done.set_exception(e);
    else done.set_value(std::move(r));
    loop.stop();
  });
  auto guard = boost::asio::make_work_guard(loop);
  loop.run();
  return fut.get();
}

}  // namespace

TEST(SignInGate, StatesAgainstGates) {
  struct Case {
    const char* name;
    const SignInGate& gate;
    int signed_out, pending, no_cipher, unlocked;
  };
  const Case cases[] = {
      {"account", account::SIGN_IN, -32020, 0, 0, 0},
      {"admin", admin::SIGN_IN, -32020, -32020, 0, 0},
      {"vault", vault::SIGN_IN, -32020, -32021, -32020, 0},
      {"keys", keys::SIGN_IN, -32020, -32020, -32020, 0},
      {"term", term_ns::SIGN_IN, -32050, -32050, -32050, 0},
      {"term signed-in only", term_ns::SIGNED_IN, -32050, 0, 0, 0},
      {"exec", exec::SIGN_IN, -32050, -32050, -32050, 0},
      {"probe", probe::SIGN_IN, -32000, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const std::pair<State, int> rows[] = {
        {SignedOut, c.signed_out}, {PendingChange, c.pending}, {NoCipher, c.no_cipher}, {Unlocked, c.unlocked}};
    for (auto [state, want] : rows) {
      set_session(state);
      std::string message;
      EXPECT_EQ(refusal_code(c.gate, &message), want) << c.name << " state " << state;
      if (want == c.gate.missing.code) EXPECT_EQ(message, c.gate.missing.message) << c.name;
    }
  }
  session::reset();
  // The messages the page tells the refusals apart by.
  EXPECT_STREQ(NOT_SIGNED_IN.message, "Não autenticado");
  EXPECT_STREQ(MUST_CHANGE_PASSWORD.message, "must_change_password");
  EXPECT_STREQ(NOT_AUTHENTICATED.message, "not_authenticated");
  EXPECT_STREQ(probe::SIGN_IN.missing.message, "not_authenticated");
}

TEST(SignInGate, EveryNamespaceRefusesThroughTheRouter) {
  // Calls chosen so that nothing outside the process is touched once the gate lets them through:
  // the expected answer is then the action's own parameter error.
  struct Case {
    const char* method;
    const char* params;
    int signed_out, pending;
    const char* signed_out_message;
  };
  const Case cases[] = {
      {"account.change_password", "{}", -32020, -32103, "Não autenticado"},
      {"admin.users_list", "{}", -32020, -32020, "Não autenticado"},
      {"vault.list", R"({"set_name": "x"})", -32020, -32021, "Não autenticado"},
      {"keys.list", "{}", -32020, -32020, "Não autenticado"},
      {"term.open", R"({"host_id": 1})", -32050, -32050, "not_authenticated"},
      {"term.open_telnet", R"({"address": " "})", -32050, -32051, "not_authenticated"},
      {"term.list_known_hosts", "{}", -32050, -32050, "not_authenticated"},
      {"exec.status", R"({"job_id": "j"})", -32050, -32050, "not_authenticated"},
      {"probe.hosts", "{}", -32000, -32602, "not_authenticated"},
      {"probe.unknown_action", "{}", -32000, -32601, "not_authenticated"},
  };
  for (const Case& c : cases) {
    set_session(SignedOut);
    ojson r = call(c.method, J(c.params));
    ASSERT_TRUE(r.contains("error")) << c.method << " " << r.dump();
    EXPECT_EQ(r["error"]["code"], c.signed_out) << c.method;
    EXPECT_EQ(r["error"]["message"], c.signed_out_message) << c.method;
    EXPECT_FALSE(r["error"].contains("data")) << c.method;
    set_session(PendingChange);
    r = call(c.method, J(c.params));
    ASSERT_TRUE(r.contains("error")) << c.method << " " << r.dump();
    EXPECT_EQ(r["error"]["code"], c.pending) << c.method << " " << r.dump();
  }
  session::reset();
}
