// Approving a proposed command runs it on a real sshd host through the multi-host runner's single
// host call and sends the output back to the model; denial, double and concurrent approvals, stale
// ids, and sign-out or another account's sign-in dropping every chat and proposal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent/audit.hpp"
#include "agent_env.hpp"
#include "harness/sshd.hpp"
#include "term/ssh/hostkeys.hpp"
#include "vault/writer.hpp"

using namespace agenttest;
using qvtest::AiDouble;

namespace {

const char* KEY = "sk-ant-approve-key-987654321";

class AgentApprove : public ::testing::Test {
 protected:
  void SetUp() override {
    backend();
    sign_in("ana@example.com");
    set_agent_prefs({{"providers", ojson::array()}, {"system_prompt_extra", ""}});
    use_double(d);
    ok("agent.set_key", {{"key_id", "ANTHROPIC_API_KEY"}, {"value", KEY}});
  }
  void TearDown() override { sign_out_state(); }

  // propose: a new chat whose model proposes command; the proposal.
  ojson propose(const std::string& tool_id, const std::string& command) {
    d.script({{"body", anthropic_tool_reply(tool_id, command, "conferir")}});
    ojson r = ok("agent.send", {{"message", "rode algo"}, {"provider_name", "Anthropic"}});
    EXPECT_EQ(r["done"], false) << r.dump();
    return r["proposal"];
  }
  // host: a stored host reaching sshd with its test user, trusted by the backend.
  ojson host(const qvtest::Sshd& s, int port) {
    ojson params = {{"label", "alvo"}, {"address", "127.0.0.1"}, {"port", port},
                    {"identity", {{"username", s.user()}, {"password", s.password()}}}};
    qv::vault_writer::Unit unit;
    ojson id = qv::vault_writer::create_host_tree(unit, params, qv::vault_writer::WgCheck()).id();
    unit.commit();
    qv::term::add_known_host("127.0.0.1", s.port(), qv::term::SshKey::from_blob(s.host_key_blob()), qv::app_dir() / "known_hosts");
    return id;
  }
  ojson last_audit() {
    ojson rec = ojson::parse(qv::splitlines(audit_text()).back());
    rec.erase("ts");
    return rec;
  }

  AiDouble d{"anthropic"};
};

TEST_F(AgentApprove, ApprovedCommandRunsOnceAndItsOutputGoesBack) {
  qvtest::Sshd s;
  ojson host_id = host(s, s.port());
  qvtest::TempDir shared("qvagent-run-");
  std::filesystem::permissions(shared.path(), std::filesystem::perms::all);
  auto marker = shared.path() / "ran";
  std::string command = "echo ran >> " + marker.string() + "; echo saida; echo erro >&2; exit 3";
  ojson p = propose("toolu_run", command);
  std::string chat = p["chat_id"];
  EXPECT_EQ(p["command"], command);
  EXPECT_EQ(p["danger"], (ojson{{"danger", false}, {"matched", ojson::array()}}));
  // Nothing runs without an approval.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(std::filesystem::exists(marker));

  // A stale id and a missing host leave the proposal pending.
  EXPECT_EQ(err("agent.approve", {{"chat_id", chat}, {"tool_use_id", "toolu_other"}, {"host_id", host_id}}),
            (ojson{{"code", -32086}, {"message", "stale_proposal"}}));
  EXPECT_EQ(err("agent.approve", {{"chat_id", chat}, {"tool_use_id", "toolu_run"}}),
            (ojson{{"code", -32082}, {"message", "validation_error"}, {"data", {{"field", "host_id"}}}}));
  EXPECT_EQ(err("agent.approve", {{"chat_id", chat}, {"tool_use_id", "toolu_run"}, {"host_id", nullptr}})["data"]["field"], "host_id");
  EXPECT_FALSE(std::filesystem::exists(marker));

  // Two approvals at once: one runs the command, the other finds no pending proposal.
  d.clear_requests();
  d.script({{"body", {{"content", {{{"type", "text"}, {"text", "Rodou com código 3."}}}}, {"stop_reason", "end_turn"}, {"usage", {{"input_tokens", 1}, {"output_tokens", 2}}}}}});
  ojson params = {{"chat_id", chat}, {"tool_use_id", "toolu_run"}, {"host_id", host_id}};
  auto a = call_async("agent.approve", params);
  auto b = call_async("agent.approve", params);
  ojson ra = a.get(), rb = b.get();
  ojson winner = ra.contains("result") ? ra : rb;
  ojson loser = ra.contains("result") ? rb : ra;
  ASSERT_TRUE(winner.contains("result")) << ra.dump() << rb.dump();
  EXPECT_EQ(loser["error"], (ojson{{"code", -32086}, {"message", "chat_not_found"}}));
  EXPECT_EQ(qvtest::read_text(marker), "ran\n");
  EXPECT_EQ(winner["result"], (ojson{{"provider", "Anthropic"}, {"model", "claude-opus-4-8"}, {"role", "assistant"},
                                     {"text", "Rodou com código 3."}, {"usage", {{"input_tokens", 1}, {"output_tokens", 2}}},
                                     {"done", true}, {"executed", {{"host_id", host_id}, {"exit_code", 3}, {"error", nullptr}}}}));

  // The model got its own blocks back and the result of the run.
  ojson reqs = d.requests();
  ASSERT_EQ(reqs.size(), 1u);
  ojson msgs = body(reqs[0])["messages"];
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[1]["content"], anthropic_tool_reply("toolu_run", command, "conferir")["content"]);
  EXPECT_EQ(msgs[2], (ojson{{"role", "user"},
                            {"content", {{{"type", "tool_result"}, {"tool_use_id", "toolu_run"},
                                          {"content", "exit_code: 3\nstdout:\nsaida\n\nstderr:\nerro\n"}, {"is_error", true}}}}}));
  EXPECT_EQ(last_audit(), (ojson{{"event", "executed"}, {"chat", chat}, {"host_id", host_id},
                                 {"command_sha", qv::agent::audit::cmd_sha(command)}, {"exit_code", 3}, {"stdout_bytes", 6}, {"stderr_bytes", 5}}));

  // Once resolved, the proposal can be neither approved nor denied again.
  EXPECT_EQ(err("agent.approve", params)["message"], "chat_not_found");
  EXPECT_EQ(err("agent.deny", {{"chat_id", chat}, {"tool_use_id", "toolu_run"}})["message"], "chat_not_found");
  EXPECT_EQ(qvtest::read_text(marker), "ran\n");

  // A quiet success is the single line with exit code 0, not an error.
  ojson q = propose("toolu_ok", "true");
  d.clear_requests();
  ojson r = ok("agent.approve", {{"chat_id", q["chat_id"]}, {"tool_use_id", "toolu_ok"}, {"host_id", host_id}});
  EXPECT_EQ(r["executed"]["exit_code"], 0);
  EXPECT_EQ(body(d.requests()[0])["messages"][2]["content"][0],
            (ojson{{"type", "tool_result"}, {"tool_use_id", "toolu_ok"}, {"content", "exit_code: 0"}, {"is_error", false}}));
  ojson audit = last_audit();
  EXPECT_EQ(audit["exit_code"], 0);
  EXPECT_FALSE(audit.contains("error"));

  // Neither the command, its output nor the key is in the audit log or the backend's log.
  for (const std::string& text : {audit_text(), log_text()}) {
    for (const char* secret : {"echo ran", "saida", KEY}) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  struct stat st {};
  ASSERT_EQ(::stat((qv::app_dir() / "agent_audit.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AgentApprove, RunThatCannotConnectIsReportedToTheModel) {
  qvtest::Sshd s;
  ojson host_id = host(s, qvtest::free_port());
  ojson p = propose("toolu_down", "uptime");
  d.clear_requests();
  ojson r = ok("agent.approve", {{"chat_id", p["chat_id"]}, {"tool_use_id", "toolu_down"}, {"host_id", host_id}});
  ASSERT_TRUE(r["executed"]["error"].is_string()) << r.dump();
  std::string code = r["executed"]["error"];
  EXPECT_TRUE(r["executed"]["exit_code"].is_null());
  EXPECT_EQ(body(d.requests()[0])["messages"][2]["content"][0],
            (ojson{{"type", "tool_result"}, {"tool_use_id", "toolu_down"}, {"content", "erro de execução: " + code}, {"is_error", true}}));
  ojson audit = last_audit();
  EXPECT_EQ(audit["error"], code);
  EXPECT_FALSE(audit.contains("exit_code"));

  // An unknown host id is the run's own error, not a refusal of the approval.
  ojson q = propose("toolu_nohost", "uptime");
  r = ok("agent.approve", {{"chat_id", q["chat_id"]}, {"tool_use_id", "toolu_nohost"}, {"host_id", 0}});
  EXPECT_EQ(r["executed"], (ojson{{"host_id", 0}, {"exit_code", nullptr}, {"error", "host_not_found"}}));
}

TEST_F(AgentApprove, FailedTurnAfterTheRunStallsTheChat) {
  qvtest::Sshd s;
  ojson host_id = host(s, s.port());
  ojson p = propose("toolu_stall", "echo x");
  d.script({{"status", 500}, {"body", ojson::object()}});
  ojson e = err("agent.approve", {{"chat_id", p["chat_id"]}, {"tool_use_id", "toolu_stall"}, {"host_id", host_id}});
  EXPECT_EQ(e, (ojson{{"code", -32083}, {"message", "provider_failed"}}));
  EXPECT_EQ(last_audit()["event"], "executed");
  EXPECT_EQ(err("agent.approve", {{"chat_id", p["chat_id"]}, {"tool_use_id", "toolu_stall"}, {"host_id", host_id}})["message"],
            "chat_not_found");
}

TEST_F(AgentApprove, EvictionPrefersDoneChats) {
  std::vector<ojson> pending;
  for (int i = 0; i < 50; ++i) pending.push_back(propose("toolu_" + std::to_string(i), "ls"));
  // A full table of pending chats loses its oldest.
  propose("toolu_new", "ls");
  EXPECT_EQ(err("agent.deny", {{"chat_id", pending[0]["chat_id"]}, {"tool_use_id", "toolu_0"}})["message"], "chat_not_found");
  // With one done chat in the table, that one goes instead.
  ok("agent.deny", {{"chat_id", pending[5]["chat_id"]}, {"tool_use_id", "toolu_5"}});
  propose("toolu_newer", "ls");
  ok("agent.deny", {{"chat_id", pending[1]["chat_id"]}, {"tool_use_id", "toolu_1"}});
  // Cancel drops a chat and its proposal.
  EXPECT_EQ(ok("agent.cancel", {{"chat_id", pending[2]["chat_id"]}}), (ojson{{"ok", true}}));
  EXPECT_EQ(err("agent.deny", {{"chat_id", pending[2]["chat_id"]}, {"tool_use_id", "toolu_2"}})["message"], "chat_not_found");
}

TEST_F(AgentApprove, SignOutAndAnotherAccountDropEveryChat) {
  ojson p = propose("toolu_a", "ls");
  ojson approve = {{"chat_id", p["chat_id"]}, {"tool_use_id", "toolu_a"}, {"host_id", 1}};
  ok("auth.logout");
  EXPECT_EQ(err("agent.approve", approve)["code"], -32050);
  sign_in("bia@example.com");
  EXPECT_EQ(err("agent.approve", approve)["message"], "chat_not_found");
  sign_in("ana@example.com");
  EXPECT_EQ(err("agent.approve", approve)["message"], "chat_not_found");

  // A sign-in that replaces the user without a sign-out drops them too.
  ojson q = propose("toolu_b", "ls");
  ojson deny = {{"chat_id", q["chat_id"]}, {"tool_use_id", "toolu_b"}};
  sign_in("bia@example.com");
  d.clear_requests();
  EXPECT_EQ(err("agent.deny", deny)["message"], "chat_not_found");
  sign_in("ana@example.com");
  EXPECT_EQ(err("agent.deny", deny)["message"], "chat_not_found");
  EXPECT_EQ(d.requests().size(), 0u);
}

}  // namespace
