// The sign-in gate: tables of sign-in states, and every namespace's refusal through the router.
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

// Unscoped, so a failing row prints its state as a number: 2 is NoCipher.
enum State { SignedOut, PendingChange, NoCipher, Unlocked };

// Starts from a reset so that nothing of the previous state remains. PendingChange has no cryptor
// either, so a gate that requires the cipher refuses it even without a pending_change refusal of
// its own.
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
    // The snapshot is dropped: only passing or throwing matters, and 0 can stand for passing
    // because the refusal codes are negative.
    require_sign_in(gate);
    return 0;
  } catch (const RpcError& e) {
    EXPECT_FALSE(e.data) << "a refusal carries no data";
    if (message) *message = e.message;
    return e.code;
  }
}

// Runs one request through the router and blocks until its reply is there, driving the event loop
// on the test's own thread.
ojson call(const std::string& method, const ojson& params) {
  ojson req = {{"id", 1}, {"method", method}, {"params", params}};
  std::promise<ojson> done;
  auto fut = done.get_future();
  auto& loop = qv::loop();
  // The previous call left the loop stopped, and run would return at once without this.
  loop.restart();
  boost::asio::co_spawn(loop, handle_rpc(req), [&](std::exception_ptr e, ojson r) {
    // An exception that escapes the router is stored in the promise, and fut.get() rethrows it in
    // the test.
    if (e) done.set_exception(e);
    else done.set_value(std::move(r));
    // Needed to end run, which the work guard would otherwise keep waiting.
    loop.stop();
  });
  // Keeps run from returning early while the coroutine waits for a worker thread and the loop has
  // nothing queued.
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
  // Columns hold the expected code, 0 meaning let through. With a pending change, vault answers
  // -32021 because its own refusal is tested first; keys sets none, so the missing cipher gives
  // -32020.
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
      // Compared only where the gate's missing refusal is expected; a pass leaves the message
      // empty.
      if (want == c.gate.missing.code) EXPECT_EQ(message, c.gate.missing.message) << c.name;
    }
  }
  // The session is global to the process, so it is cleared for the tests that follow.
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
  // The pending column shows how far a call gets. probe.unknown_action is refused with -32000 when
  // signed out and reaches -32601 once the gate passes, so the gate comes before the action
  // lookup; keys.list stops at the gate both times.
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
    // An assertion that ends the test, since the checks below read members of the error.
    ASSERT_TRUE(r.contains("error")) << c.method << " " << r.dump();
    EXPECT_EQ(r["error"]["code"], c.signed_out) << c.method;
    EXPECT_EQ(r["error"]["message"], c.signed_out_message) << c.method;
    EXPECT_FALSE(r["error"].contains("data")) << c.method;
    set_session(PendingChange);
    r = call(c.method, J(c.params));
    ASSERT_TRUE(r.contains("error")) << c.method << " " << r.dump();
    // Only the code is compared here, as the answer may come from the gate or from the action
    // behind it.
    EXPECT_EQ(r["error"]["code"], c.pending) << c.method << " " << r.dump();
  }
  session::reset();
}
