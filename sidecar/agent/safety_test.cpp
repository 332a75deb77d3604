// The shared safety cases (also run by the page's tests) against the backend's reading of the rules,
// the fence of redact, and the system prompt.
#include <gtest/gtest.h>

#include <fstream>

#include "agent/agent_error.hpp"
#include "agent/danger.hpp"
#include "agent/prompt.hpp"
#include "agent/redact.hpp"
#include "agent/rules.hpp"
#include "app/errors.hpp"
#include "harness/paths.hpp"
#include "rpc/agent.hpp"

namespace {

using qv::ojson;

ojson cases() {
  std::ifstream in(harness::source_dir() + "/sidecar/agent/safety_cases.json");
  return ojson::parse(in);
}

std::vector<std::string> strings(const ojson& list) { return list.get<std::vector<std::string>>(); }

TEST(Safety, SecretCases) {
  auto all = cases()["secret"];
  ASSERT_GT(all.size(), 45u);
  for (const auto& c : all) {
    std::string text = c["text"];
    auto block = strings(c["block"]);
    EXPECT_EQ(qv::agent::scan_block(text), block) << text;
    auto m = qv::agent::mask(text);
    EXPECT_EQ(m.text, c["masked"].get<std::string>()) << text;
    EXPECT_EQ(m.tokens, strings(c["kinds"])) << text;
    if (block.empty()) {
      auto r = qv::agent::redact(text);
      EXPECT_EQ(r.text, m.text);
      continue;
    }
    try {
      qv::agent::redact(text);
      ADD_FAILURE() << "not refused: " << text;
    } catch (const qv::agent::AgentError& refusal) {
      // As the page receives it.
      qv::RpcError e = qv::rpc::agent_ns::page_error(refusal);
      EXPECT_EQ(e.code, -32085);
      EXPECT_EQ(e.message, "redact_blocked");
      ASSERT_TRUE(e.data);
      EXPECT_EQ(strings((*e.data)["reasons"]), block);
      // The refusal names labels only, never the secret.
      EXPECT_EQ(e.data->dump().find(text.substr(0, 12)), std::string::npos) << e.data->dump();
    }
  }
}

TEST(Safety, DangerCases) {
  auto all = cases()["danger"];
  ASSERT_GT(all.size(), 40u);
  for (const auto& c : all) {
    std::string cmd = c["command"];
    // The backend's own table alone.
    std::vector<std::string> table;
    for (const auto& r : qv::agent::rules::danger())
      if (qv::agent::rules::found(r, cmd)) table.push_back(r.label);
    EXPECT_EQ(table, strings(c["backend"])) << cmd;
    // The inspection of a proposal: marked whenever the backend's or the page's table matches.
    auto r = qv::agent::inspect(cmd);
    auto want = strings(c["proposal"]);
    EXPECT_EQ(strings(r["matched"]), want) << cmd;
    bool either = !c["backend"].empty() || !c["page"].empty();
    EXPECT_EQ(r["danger"].get<bool>(), either) << cmd;
    EXPECT_EQ(!want.empty(), either) << cmd;
  }
}

// Unicode classes on the backend's side: digits and white space of other scripts count.
TEST(Safety, UnicodeClasses) {
  EXPECT_EQ(qv::agent::mask("addr \u0661.\u0662.\u0663.\u0664 ok").tokens, std::vector<std::string>{"‹ip›"});
  EXPECT_EQ(qv::agent::scan_block("password\u2003=\u2003abcd"), std::vector<std::string>{"credencial em texto"});
  // Invalid UTF-8 is read with replacement characters rather than failing.
  EXPECT_EQ(qv::agent::mask(std::string("\xff 10.0.0.1")).text, "\xEF\xBF\xBD ‹ip›");
}

TEST(Prompt, BuildSystem) {
  std::string sys = qv::agent::SYSTEM;
  for (const char* needed : {"QUORVANE", "propose_command", "<terminal_output>…</terminal_output>", "Regras invioláveis:\n"})
    EXPECT_NE(sys.find(needed), std::string::npos) << needed;
  EXPECT_EQ(sys.back(), '\n');
  EXPECT_EQ(qv::agent::build_system("   \n\t"), sys);
  EXPECT_EQ(qv::agent::build_system("  Use sempre sudo.  "), sys + "\n\nUse sempre sudo.");
}

}  // namespace
