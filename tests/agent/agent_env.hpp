// The agent namespace's test environment: the backend's event loop and router in this process (so
// that the tests can point the AI clients at the doubles through code), an app folder in a temporary
// home, the log written to a file there, and signed-in states with real session ciphers.
#pragma once
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "agent/http.hpp"
#include "app/appenv.hpp"
#include "core/crypto/rncryptor.hpp"
#include "core/files.hpp"
#include "core/logging.hpp"
#include "core/pyrules.hpp"
#include "doubles/ai_double.hpp"
#include "app/egress.hpp"
#include "app/gui_prefs.hpp"
#include "app/session.hpp"
#include "term/inproc.hpp"
#include <cstdlib>

namespace agenttest {

using ojson = nlohmann::ordered_json;
using qvtest::inproc::on_loop;

// A public address the test resolver gives every name (the doubles are reached by connect-to).
constexpr const char* PUBLIC_ADDR = "93.184.216.34";

// backend: starts the loop once per process, with HOME in a temporary folder.
inline void backend() {
  static bool started = [] {
    static qvtest::TempDir home("qvagent-home-");
    ::setenv("HOME", home.path().c_str(), 1);
    qv::log::add_file(qv::app_dir() / "logs");
    // The loop outlives every test and is stopped and joined at exit, before the process's statics
    // (the loop among them) are destroyed under a thread still running it.
    qv::loop();
    static std::thread* loop_thread = new std::thread([] {
      qv::mark_loop_thread();
      auto guard = boost::asio::make_work_guard(qv::loop());
      qv::loop().run();
    });
    std::atexit([] {
      qv::loop().stop();
      loop_thread->join();
    });
    // Names resolve to a public address, or to a private one when they say so.
    qv::egress::set_resolver([](const std::string& host) -> std::optional<std::vector<std::string>> {
      if (host.find("private") != std::string::npos) return std::vector<std::string>{"10.0.0.5"};
      return std::vector<std::string>{PUBLIC_ADDR};
    });
    return true;
  }();
  (void)started;
}

// use_double: every official AI host now reaches this double.
inline void use_double(const qvtest::AiDouble& d) {
  qv::agent::http::testing::set_ca_file(d.ca_file());
  qv::agent::http::testing::set_connect_to(
      {d.connect_to(QV_ANTHROPIC_API_HOST), d.connect_to(QV_OPENAI_API_HOST), d.connect_to(QV_VELQA_HOST)});
}

inline void sign_in(const std::string& user, const std::string& password = "senha de teste") {
  // The keys are derived off the event loop before the session begins, as a real sign-in does.
  auto cryptor = std::make_shared<qv::RNCryptor>(password + user, "saltsalt", "hmachmac");
  cryptor->encryption_key();
  cryptor->hmac_key();
  on_loop([&] {
    qv::SessionState s;
    s.logged_in = true;
    s.username = user;
    s.cryptor = cryptor;
    qv::session::begin(std::move(s));
  });
}

inline void sign_out_state() {
  on_loop([] { qv::session::reset(); });
}

// call: the whole reply of one request through the router.
inline ojson call(const std::string& method, const ojson& params = ojson::object()) {
  return qvtest::inproc::rpc(method, params);
}
inline std::future<ojson> call_async(const std::string& method, const ojson& params = ojson::object()) {
  return std::async(std::launch::async, [=] { return call(method, params); });
}
inline ojson ok(const std::string& method, const ojson& params = ojson::object()) {
  ojson r = call(method, params);
  EXPECT_TRUE(r.contains("result")) << method << ": " << r.dump();
  return r.value("result", ojson());
}
inline ojson err(const std::string& method, const ojson& params = ojson::object()) {
  ojson r = call(method, params);
  EXPECT_TRUE(r.contains("error")) << method << ": " << r.dump();
  return r.value("error", ojson());
}

// set_providers: the agent preferences (providers and default), written like settings.set does (off
// the event loop).
inline void set_agent_prefs(const ojson& agent) { qv::gui_prefs::save({{"agent", agent}}); }

inline std::string read_text(const std::filesystem::path& p) { return qv::read_file(p).value_or(""); }
inline std::string audit_text() { return read_text(qv::app_dir() / "agent_audit.log"); }
inline std::string log_text() {
  qv::log::flush();
  return read_text(qv::app_dir() / "logs" / "sidecar.log");
}

// body: a recorded request's body as JSON.
inline ojson body(const ojson& request) { return ojson::parse(request["body"].get<std::string>()); }
// header: a recorded header, whatever the case of its name; empty when absent.
inline std::string header(const ojson& request, const std::string& name) {
  for (auto& [k, v] : request["headers"].items())
    if (qv::lower(k) == qv::lower(name)) return v.get<std::string>();
  return "";
}

// anthropic_tool_reply: a Messages API reply that proposes a command.
inline ojson anthropic_tool_reply(const std::string& id, const std::string& command, const std::string& why,
                                  const std::string& text = "Vou propor um comando.") {
  return {{"id", "msg_tool"},
          {"type", "message"},
          {"role", "assistant"},
          {"content",
           {{{"type", "thinking"}, {"thinking", "pensando"}, {"signature", "sig"}},
            {{"type", "text"}, {"text", text}},
            {{"type", "tool_use"}, {"id", id}, {"name", "propose_command"}, {"input", {{"command", command}, {"why", why}}}}}},
          {"stop_reason", "tool_use"},
          {"usage", {{"input_tokens", 20}, {"output_tokens", 9}}}};
}

}  // namespace agenttest
