// The assistant's files: the key store, the sealed chat history and the audit log, in a temporary
// folder, with a session cipher (and the cipher of another account).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "agent/audit.hpp"
#include "agent/keystore.hpp"
#include "agent/history.hpp"
#include "core/crypto/rncryptor.hpp"
#include "core/files.hpp"
#include "core/pyrules.hpp"
#include "app/errors.hpp"
#include "harness/sidecar.hpp"
#include "app/session.hpp"
#include "harness/rpc_code.hpp"

namespace {

using qv::ojson;
namespace ks = qv::agent::keystore;
namespace hist = qv::agent_history;

// The salts are fixed, so the password alone tells accounts apart: the same password opens earlier
// blobs, another does not. The session is shared by the whole process, so a second call in a test
// switches accounts.
void sign_in(const std::string& user, const std::string& password) {
  qv::SessionState s;
  s.logged_in = true;
  s.username = user;
  s.cryptor = std::make_shared<qv::RNCryptor>(password, "saltsalt", "hmachmac");
  qv::session::begin(std::move(s));
}

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// An unreadable file gives an empty text, in which a search for a forbidden word also finds
// nothing. The tests therefore call mode_of on the same path first, which fails for a missing
// file.
std::string slurp(const std::filesystem::path& p) { return qv::read_file(p).value_or(""); }

using qvtest::rpc_code;

// Each test starts signed in as ana with a folder of its own. TearDown resets the session because
// it outlives the fixture, and a test may have switched accounts by then.
class AgentFiles : public ::testing::Test {
 protected:
  void SetUp() override { sign_in("ana@example.com", "senha da ana"); }
  void TearDown() override { qv::session::reset(); }
  qvtest::TempDir dir{"qvagent-"};
  std::filesystem::path keys() const { return dir.path() / ks::KEYS_FILENAME; }
  std::filesystem::path history() const { return dir.path() / hist::HISTORY_FILENAME; }
};

TEST_F(AgentFiles, KeyStoreSealsAndReadsBack) {
  ks::set_key("OPENAI_API_KEY", "sk-the-secret-value", dir.path());
  ks::set_key("VELQA_API_KEY", "velqa-key", dir.path());
  EXPECT_EQ(mode_of(keys()), 0600u);
  std::string text = slurp(keys());
  EXPECT_EQ(text.find("the-secret"), std::string::npos);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // rfind with position 0 is a prefix test, so this line and the next fix the slot order and the
  // separators, and show that slot ids stay readable while values are sealed.
  EXPECT_EQ(text.rfind("{\"OPENAI_API_KEY\": \"", 0), 0u) << text;
  EXPECT_NE(text.find("\", \"VELQA_API_KEY\": \""), std::string::npos) << text;
  EXPECT_EQ(ks::get_key("OPENAI_API_KEY", dir.path()), "sk-the-secret-value");
  EXPECT_TRUE(ks::has_key("VELQA_API_KEY", dir.path()));
  EXPECT_FALSE(ks::has_key("ANTHROPIC_API_KEY", dir.path()));
  EXPECT_EQ(ks::get_key("ANTHROPIC_API_KEY", dir.path()), std::nullopt);

  // Another account: the slot is still present, its key reads as absent.
  sign_in("bia@example.com", "senha da bia");
  // has_key only looks the slot up in the map, so bia sees it; get_key goes on to decrypt, which
  // throws under her password and is turned into none.
  EXPECT_TRUE(ks::has_key("OPENAI_API_KEY", dir.path()));
  EXPECT_EQ(ks::get_key("OPENAI_API_KEY", dir.path()), std::nullopt);

  // Signed out: setting and reading a stored slot need the cipher; presence and clearing do not.
  qv::session::reset();
  // set_key asks for the cipher before it touches the file, so the refusal comes before any write;
  // the text comparison below relies on that order.
  EXPECT_EQ(rpc_code([&] { ks::set_key("X", "v", dir.path()); }), -32050);
  EXPECT_EQ(rpc_code([&] { ks::get_key("OPENAI_API_KEY", dir.path()); }), -32050);
  // This slot is not in the map, so get_key returns before it asks for the cipher and does not
  // raise the refusal seen one line up.
  EXPECT_EQ(ks::get_key("NOPE", dir.path()), std::nullopt);
  EXPECT_EQ(slurp(keys()), text);  // the refused set changed nothing
  ks::clear_key("OPENAI_API_KEY", dir.path());
  EXPECT_FALSE(ks::has_key("OPENAI_API_KEY", dir.path()));
  EXPECT_TRUE(ks::has_key("VELQA_API_KEY", dir.path()));
}

TEST_F(AgentFiles, ClearingAnAbsentSlotWritesNothing) {
  ks::set_key("A_KEY", "value", dir.path());
  // A write replaces the file through a rename, which gives it a new inode.
  auto inode = [&] {
    struct stat st {};
    ::stat(keys().c_str(), &st);
    return st.st_ino;
  };
  auto before = inode();
  ks::clear_key("B_KEY", dir.path());
  EXPECT_EQ(inode(), before);
  // Clearing the last slot rewrites the file as an empty object instead of removing it, so stat
  // still finds a file in the next check.
  ks::clear_key("A_KEY", dir.path());
  EXPECT_NE(inode(), before);
  ks::set_key("A_KEY", "value", dir.path());
  EXPECT_TRUE(ks::has_key("A_KEY", dir.path()));
}

TEST_F(AgentFiles, UnreadableKeyMapsReadAsEmpty) {
  // The first body fails to parse; the other two are valid JSON but not objects. All three end as
  // an empty map in read_map, and set_key then replaces the bad content.
  for (std::string body : {"not json", "[1, 2]", "\"text\""}) {
    std::ofstream(keys()) << body;
    EXPECT_FALSE(ks::has_key("A", dir.path())) << body;
    ks::set_key("A", "v", dir.path());
    EXPECT_EQ(ks::get_key("A", dir.path()), "v") << body;
  }
}

TEST_F(AgentFiles, HistorySealedAndReadBack) {
  ojson h = {{"general", {{{"role", "user"}, {"text", "olá, máquina 10.0.0.1"}}, {{"role", "assistant"}, {"text", "oi"}}}}};
  ojson saved = hist::save(h, dir.path());
  EXPECT_EQ(saved, h);
  EXPECT_EQ(mode_of(history()), 0600u);
  std::string blob = slurp(history());
  EXPECT_EQ(blob.find("máquina"), std::string::npos);
  EXPECT_EQ(blob.find('\n'), std::string::npos);
  // The sealed text is the one-line JSON with non-ASCII kept.
  qv::RNCryptor c("senha da ana", "saltsalt", "hmachmac");
  // A cipher built here from the same password and salts opens the blob, so the exact stored text
  // is checked without going through load.
  EXPECT_EQ(c.decrypt(blob),
            "{\"general\": [{\"role\": \"user\", \"text\": \"olá, máquina 10.0.0.1\"}, {\"role\": \"assistant\", \"text\": \"oi\"}]}");
  EXPECT_EQ(hist::load(dir.path()), h);

  sign_in("bia@example.com", "senha da bia");
  EXPECT_EQ(hist::load(dir.path()), ojson::object());
  qv::session::reset();
  EXPECT_EQ(rpc_code([&] { hist::load(dir.path()); }), -32050);
  EXPECT_EQ(rpc_code([&] { hist::save(h, dir.path()); }), -32050);
  EXPECT_EQ(slurp(history()), blob);
}

TEST_F(AgentFiles, HistoryEmptyRemovesTheFile) {
  hist::save({{"general", {{{"role", "user"}, {"text", "x"}}}}}, dir.path());
  ASSERT_TRUE(std::filesystem::exists(history()));
  // None of the three threads has anything to keep: one is an empty list, one holds only a role
  // that is not accepted, one is not a list. The sanitised map is empty, so save removes the file
  // written above.
  EXPECT_EQ(hist::save({{"a", ojson::array()}, {"b", {{{"role", "system"}, {"text", "x"}}}}, {"c", 5}}, dir.path()), ojson::object());
  EXPECT_FALSE(std::filesystem::exists(history()));
  EXPECT_EQ(hist::load(dir.path()), ojson::object());
  // Signed out, a missing or empty file reads as empty without the cipher.
  qv::session::reset();
  EXPECT_EQ(hist::load(dir.path()), ojson::object());
  std::ofstream(history()) << "  \n";
  EXPECT_EQ(hist::load(dir.path()), ojson::object());
}

TEST(AgentHistorySanitize, Limits) {
  ojson many = ojson::object();
  // Counting from 1000 gives keys of equal width, t1000 to t1149. The map keeps insertion order,
  // so the first hundred, t1000 to t1099, survive.
  for (int i = 0; i < 150; ++i) many["t" + std::to_string(1000 + i)] = {{{"role", "user"}, {"text", "m"}}};
  ojson s = hist::sanitize(many);
  ASSERT_EQ(s.size(), 100u);
  EXPECT_EQ(s.begin().key(), "t1000");
  EXPECT_EQ((--s.end()).key(), "t1099");

  // Invalid entries count toward the hundred.
  ojson mixed = {{"bad", 1}};
  // With the bad entry in front, the hundred places go to it and to k1000 to k1098; k1099 is not
  // looked at, which leaves 99.
  for (int i = 0; i < 100; ++i) mixed["k" + std::to_string(1000 + i)] = {{{"role", "user"}, {"text", "m"}}};
  EXPECT_EQ(hist::sanitize(mixed).size(), 99u);

  std::string longkey(100, 'k');
  ojson cut = hist::sanitize({{longkey, {{{"role", "user"}, {"text", "a"}}}}});
  EXPECT_EQ(cut.begin().key(), std::string(80, 'k'));

  // Two keys that cut to the same text: the later thread's messages win, in the earlier place.
  ojson twins = {{std::string(80, 'k') + "1", {{{"role", "user"}, {"text", "first"}}}},
                 {"z", {{{"role", "user"}, {"text", "z"}}}},
                 {std::string(80, 'k') + "2", {{{"role", "user"}, {"text", "second"}}}}};
  ojson t = hist::sanitize(twins);
  // Both long keys shorten to 80 times k. Assigning to a key already present replaces the value
  // but keeps its position, so two threads remain and the first holds "second".
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t.begin().value()[0]["text"], "second");

  ojson thread = ojson::array();
  for (int i = 0; i < 250; ++i) thread.push_back({{"role", i % 2 ? "assistant" : "user"}, {"text", std::to_string(i)}});
  // Of the 250 messages only indexes 50 to 249 are looked at. The three spoiled ones lie inside
  // that window and are not made up for with older messages, so 200 - 3 = 197 remain, beginning
  // with "50".
  thread[60] = {{"role", "system"}, {"text", "x"}};
  thread[61] = "not a message";
  thread[62] = {{"role", "user"}, {"text", 5}};
  auto msgs = hist::sanitize({{"h", thread}})["h"];
  EXPECT_EQ(msgs.size(), 197u);
  EXPECT_EQ(msgs[0]["text"], "50");
  EXPECT_EQ(msgs.back()["text"], "249");

  std::string big(25000, 'a');
  EXPECT_EQ(hist::sanitize({{"h", {{{"role", "user"}, {"text", big}}}}})["h"][0]["text"].get<std::string>().size(), 20000u);
}

TEST(AgentHistorySanitize, NotesAndSeals) {
  ojson kinds = ojson::array();
  // Sixty kinds exceed the limit of 50, and the first, 50 characters long, exceeds the limit of
  // 40, so one seal exercises both cuts below.
  for (int i = 0; i < 60; ++i) kinds.push_back(i == 0 ? ojson(std::string(50, 'x')) : ojson("‹ip›"));
  struct Case {
    ojson in;
    ojson out;
  };
  // Each pair is a message and its kept form. Fields are converted rather than refused: 1 becomes
  // true, "12" becomes 12, 7 becomes "7", -4 rises to 0 and 30000000 falls to 10000000. A false
  // note or a seal that is not an object is left out, as is an unknown field.
  const Case cases[] = {
      {{{"role", "user"}, {"text", "a"}, {"note", 1}, {"extra", "dropped"}}, {{"role", "user"}, {"text", "a"}, {"note", true}}},
      {{{"role", "user"}, {"text", "a"}, {"note", false}}, {{"role", "user"}, {"text", "a"}}},
      {{{"role", "user"}, {"text", "a"}, {"seal", {{"attached", 1}, {"lines", "12"}, {"redactedKinds", {"‹ip›", 7}}}}},
       {{"role", "user"}, {"text", "a"}, {"seal", {{"attached", true}, {"lines", 12}, {"redactedKinds", {"‹ip›", "7"}}}}}},
      {{{"role", "user"}, {"text", "a"}, {"seal", {{"lines", -4}, {"redactedKinds", "x"}}}},
       {{"role", "user"}, {"text", "a"}, {"seal", {{"attached", false}, {"lines", 0}, {"redactedKinds", ojson::array()}}}}},
      {{{"role", "user"}, {"text", "a"}, {"seal", {{"lines", 30000000}}}},
       {{"role", "user"}, {"text", "a"}, {"seal", {{"attached", false}, {"lines", 10000000}, {"redactedKinds", ojson::array()}}}}},
      {{{"role", "user"}, {"text", "a"}, {"seal", "no"}}, {{"role", "user"}, {"text", "a"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(hist::sanitize({{"h", {c.in}}})["h"][0], c.out) << c.in;
  auto seal = hist::sanitize({{"h", {{{"role", "user"}, {"text", "a"}, {"seal", {{"redactedKinds", kinds}}}}}}})["h"][0]["seal"];
  ASSERT_EQ(seal["redactedKinds"].size(), 50u);
  EXPECT_EQ(seal["redactedKinds"][0], std::string(40, 'x'));
  EXPECT_EQ(hist::sanitize("text"), ojson::object());
}

TEST(AgentAudit, LinesAndSha) {
  qvtest::TempDir dir("qvaudit-");
  namespace audit = qv::agent::audit;
  EXPECT_EQ(audit::cmd_sha(""), "e3b0c44298fc1c14");
  EXPECT_EQ(audit::cmd_sha("ls -la"), audit::cmd_sha("ls -la"));
  EXPECT_NE(audit::cmd_sha("ls -la"), audit::cmd_sha("ls -l"));
  EXPECT_EQ(audit::cmd_sha("ls").size(), 16u);

  // The first two entries differ in the type of host_id and in which field is null: the number and
  // the string must stay distinct, and a null field must be missing from its line.
  audit::write("executed", {{"chat", "c1"}, {"host_id", 7}, {"command_sha", "abc"}, {"exit_code", 0}, {"error", nullptr},
                            {"stdout_bytes", 3}, {"stderr_bytes", 0}}, dir.path());
  audit::write("executed", {{"chat", "c1"}, {"host_id", "7"}, {"command_sha", "abc"}, {"exit_code", nullptr},
                            {"error", "unreachable"}, {"stdout_bytes", 0}, {"stderr_bytes", 0}}, dir.path());
  audit::write("denied", {{"chat", "c2"}, {"command_sha", "abc"}, {"reason", "não"}}, dir.path());
  auto path = dir.path() / audit::AUDIT_FILENAME;
  EXPECT_EQ(mode_of(path), 0600u);
  auto lines = qv::splitlines(slurp(path));
  ASSERT_EQ(lines.size(), 3u);
  for (auto& l : lines) {
    EXPECT_EQ(l.rfind("{\"ts\": ", 0), 0u) << l;
    EXPECT_TRUE(ojson::parse(l)["ts"].is_number_integer());
  }
  // The timestamp changes from run to run, so it is cut off and the rest, field order included, is
  // compared literally.
  auto strip_ts = [](const std::string& l) { return l.substr(l.find(", \"event\"")); };
  EXPECT_EQ(strip_ts(lines[0]), ", \"event\": \"executed\", \"chat\": \"c1\", \"host_id\": 7, \"command_sha\": \"abc\", \"exit_code\": 0, \"stdout_bytes\": 3, \"stderr_bytes\": 0}");
  EXPECT_EQ(strip_ts(lines[1]), ", \"event\": \"executed\", \"chat\": \"c1\", \"host_id\": \"7\", \"command_sha\": \"abc\", \"error\": \"unreachable\", \"stdout_bytes\": 0, \"stderr_bytes\": 0}");
  EXPECT_EQ(strip_ts(lines[2]), ", \"event\": \"denied\", \"chat\": \"c2\", \"command_sha\": \"abc\", \"reason\": \"não\"}");
  // A failure to write never reaches the caller.
  audit::write("key_set", {{"key_id", "X"}}, dir.path() / "missing" / "folder");
}

}  // namespace
