// The chat table and the proposal steps without a provider: eviction, the decisions on a proposal,
// and what a turn does to its chat. A refused step leaves the chat as it was.
#include <gtest/gtest.h>

#include "agent/agent_error.hpp"
#include "agent/chat.hpp"

namespace {

using qv::ojson;
namespace ag = qv::agent;
using K = ag::AgentError::Kind;

// Builds the provider result for a proposed command, with just enough assistant content to be
// stored in the chat.
ag::TurnResult tool_turn(const std::string& id, const ojson& input, const std::string& text = "") {
  ag::TurnResult t;
  t.kind = "tool";
  t.text = text;
  t.tool_use_id = id;
  t.input = input;
  t.assistant_content = ojson::array({{{"type", "tool_use"}, {"id", id}}});
  return t;
}

// The null provider is fine because apply_turn never calls it. The blanks around the command let
// later checks see that "uptime" was stored trimmed.
ag::ChatPtr pending_chat(ag::ChatTable& table, const std::string& id) {
  auto chat = table.add(nullptr, {{"name", "p"}, {"model", "m"}}, "sys", ojson::array());
  ag::apply_turn(*chat, tool_turn(id, {{"command", " uptime "}, {"why", "load"}}));
  return chat;
}

// Runs one turn on a fresh chat per case and checks that the chat's state, the reply and the audit
// event agree: a proposal exists exactly when the chat is not done.
TEST(ChatTable, TurnsOnAChat) {
  struct Case {
    const char* name;
    ag::TurnResult turn;
    bool done, pending;
    ojson reply_text;
  };
  // kind keeps its default here, which apply_turn must treat as a text turn.
  ag::TurnResult text;
  text.text = "hello";
  const Case cases[] = {
      {"text turn", text, true, false, "hello"},
      {"blank command", tool_turn("t1", {{"command", "   "}}), true, false, "(proposta de comando vazia)"},
      {"blank command with text", tool_turn("t2", {{"command", ""}}, "nada"), true, false, "nada"},
      {"command", tool_turn("t3", {{"command", " ls -l "}, {"why", " look "}}), false, true, ""},
  };
  ag::ChatTable table;
  for (const auto& c : cases) {
    auto chat = table.add(nullptr, {{"name", "p"}, {"model", "m"}}, "sys", ojson::array());
    ag::Turn t = ag::apply_turn(*chat, c.turn);
    EXPECT_EQ(chat->done, c.done) << c.name;
    EXPECT_EQ(chat->pending.has_value(), c.pending) << c.name;
    EXPECT_EQ(t.reply["text"], c.reply_text) << c.name;
    EXPECT_EQ(t.reply["done"], c.done) << c.name;
    EXPECT_EQ(t.proposed_event.is_null(), !c.pending) << c.name;
    if (c.pending) {
      EXPECT_EQ(t.reply["proposal"]["command"], "ls -l");
      EXPECT_EQ(t.reply["proposal"]["why"], "look");
      EXPECT_EQ(chat->messages.size(), 1u);  // the assistant's blocks, sent back on the next turn
    } else {
      EXPECT_TRUE(chat->messages.empty()) << c.name;
    }
  }
}

// Tries wrong ids against one pending proposal, then decides it with the right ones, which shows
// that the refusals changed nothing.
TEST(ChatTable, RefusedDecisionsLeaveTheProposal) {
  ag::ChatTable table;
  auto chat = pending_chat(table, "toolu_1");
  struct Case {
    ojson chat_id, tool_use_id;
    K kind;
  };
  // The number and the null check that ids of the wrong type give the same AgentError kinds as
  // unknown ids.
  const Case cases[] = {
      {"nope", "toolu_1", K::ChatNotFound},
      {5, "toolu_1", K::ChatNotFound},
      {chat->chat_id, "toolu_2", K::StaleProposal},
      {chat->chat_id, nullptr, K::StaleProposal},
  };
  for (const auto& c : cases) {
    try {
      table.resolve_pending(c.chat_id, c.tool_use_id);
      // Reached only when resolve_pending did not throw.
      ADD_FAILURE() << c.chat_id.dump() << c.tool_use_id.dump();
    } catch (const ag::AgentError& e) {
      EXPECT_EQ(e.kind, c.kind) << c.chat_id.dump() << c.tool_use_id.dump();
    }
    // ASSERT stops the test here, since the next line dereferences the proposal.
    ASSERT_TRUE(chat->pending);
    EXPECT_EQ(chat->pending->command, "uptime");
  }
  auto [found, pending] = table.resolve_pending(chat->chat_id, "toolu_1");
  EXPECT_EQ(found, chat);
  // The 304 characters are trimmed to 300 and then cut to 200, so the logged reason is all r with
  // no blanks.
  ojson event = ag::record_denial(*chat, pending, "  " + std::string(300, 'r') + "  ");
  EXPECT_FALSE(chat->pending);
  EXPECT_EQ(event["reason"], std::string(ag::MAX_REASON, 'r'));
  EXPECT_THROW(table.resolve_pending(chat->chat_id, "toolu_1"), ag::AgentError);  // decided once
}

// Fills the table to its limit, marks two chats done and adds more, checking after each addition
// which chat was dropped.
TEST(ChatTable, FullTableLosesItsOldestDoneChatElseItsOldest) {
  ag::ChatTable table;
  std::vector<ag::ChatPtr> chats;
  for (size_t i = 0; i < ag::MAX_CHATS; ++i) chats.push_back(pending_chat(table, "t" + std::to_string(i)));
  chats[7]->done = true;
  chats[9]->done = true;
  pending_chat(table, "new1");
  // Tells whether chat i is still in the table by resolving its proposal. resolve_pending does not
  // look at done, so a false result means the chat was dropped, not just finished. The chats
  // vector keeps dropped chats alive, so their ids can still be read.
  auto still = [&](size_t i) {
    try {
      table.resolve_pending(chats[i]->chat_id, "t" + std::to_string(i));
      return true;
    } catch (const ag::AgentError&) {
      return false;
    }
  };
  // Chat 7 is the oldest done one and goes first, although chat 0 is older; chat 9, also done,
  // goes with the next addition.
  EXPECT_TRUE(still(0));
  EXPECT_FALSE(still(7));
  EXPECT_TRUE(still(9));
  pending_chat(table, "new2");
  EXPECT_FALSE(still(9));
  pending_chat(table, "new3");  // none done: the oldest goes
  EXPECT_FALSE(still(0));
  EXPECT_TRUE(still(1));
  table.own("another@example.com");  // another account: every chat dropped
  EXPECT_FALSE(still(1));
}

}  // namespace
