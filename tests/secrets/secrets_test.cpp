// One session of use with secrets everywhere a user puts them: the account's password, hosts with
// saved passwords, keys with passphrases, WireGuard texts, notes, terminals that print things,
// imports of a password and of a key with a passphrase, a sync against the cloud double and a
// question to the assistant (its key at the AI double). Then
// every log record (at the most detailed level), every reply the page got, every file of the app
// folder and everything both doubles received are searched: no secret appears in clear, except
// where it must go by design (the account password to the sign-in call, the assistant's key in its
// request header, a host's notes in the host's own record for the page). The backend runs in this process so that the AI clients reach the double.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "agent/http.hpp"
#include "app/appenv.hpp"
#include "core/files.hpp"
#include "core/logging.hpp"
#include "core/pyrules.hpp"
#include "doubles/ai_double.hpp"
#include "doubles/cloud_double.hpp"
#include "app/egress.hpp"
#include "app/gui_prefs.hpp"
#include "harness/sshd.hpp"
#include "harness/inproc.hpp"

using namespace qvtest;
using namespace qvtest::inproc;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string EMAIL = "scan@x.io";
const std::string ACCOUNT_PW = "acct-Pw-Sekret-5521";
const std::string HOST_PW = "hostPw-Sekret-7730";
const std::string KEY_PP = "keyPp-Sekret-1188";
const std::string WG_KEY = "wgHostKey-Sekret-Q2";
const std::string WG_DEFAULT_KEY = "wgDefault-Sekret-R7";
const std::string NOTES = "notes-Sekret-Zx41";
const std::string TERM_TEXT = "termOut-Sekret-6650";
const std::string AI_KEY = "sk-ant-Sekret-AiKey-0042";
const std::string IMPORT_PW = "importPw-Sekret-3391";
const std::string PPK_PP = "ppkPp-Sekret-5072";
// A public address the test resolver gives the AI services' names (the double is reached by connect-to).
constexpr const char* PUBLIC_ADDR = "93.184.216.34";

std::string wg_text(const std::string& key) {
  return "[Interface]\nPrivateKey = " + key + "=\nAddress = 10.9.0.2/32\n\n[Peer]\nPublicKey = cGVlcg==\n"
         "Endpoint = 10.1.2.3:51820\nAllowedIPs = 10.9.0.0/24\n";
}

// Scan: every reply the page got and the secrets to look for.
struct Scan {
  std::vector<std::string> replies;
  std::vector<std::pair<std::string, std::string>> secrets;  // {name, text}

  ojson call(const std::string& method, const ojson& params = ojson::object()) {
    ojson r = rpc(method, params);
    replies.push_back(r.dump());
    return r;
  }
  ojson ok(const std::string& method, const ojson& params = ojson::object()) {
    ojson r = call(method, params);
    EXPECT_TRUE(r.contains("result")) << method << ": " << r.dump();
    return r.value("result", ojson());
  }
  // found: the names of the secrets that occur in text.
  std::vector<std::string> found(const std::string& text) const {
    std::vector<std::string> out;
    for (auto& [name, s] : secrets)
      if (text.find(s) != std::string::npos) out.push_back(name);
    return out;
  }
};

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (auto& x : v) s += (s.empty() ? "" : ", ") + x;
  return s;
}

// read_until_text: reads a terminal until its output contains needle.
bool read_until_text(WsClient& ws, const std::string& needle) {
  std::string seen;
  return read_until(ws, needle, seen, 30s);
}

class Secrets : public ::testing::Test {
 protected:
  // The in-process backend (a home folder of its own, the event loop, the terminal registry), with
  // every log line written to its log file and egress checks that see a public address.
  static void SetUpTestSuite() {
    backend_ = new qvtest::inproc::Backend;
    backend_->SetUp();
    ::setenv("QUORVANE_LOG_LEVEL", "DEBUG", 1);
    qv::log::setup();
    qv::log::add_file(qv::app_dir() / "logs");
    qv::egress::set_resolver([](const std::string&) -> std::optional<std::vector<std::string>> {
      return std::vector<std::string>{PUBLIC_ADDR};
    });
  }
  static void TearDownTestSuite() {
    backend_->TearDown();
    delete backend_;
  }
  static inline qvtest::inproc::Backend* backend_ = nullptr;
};

TEST_F(Secrets, NoneAppearsInLogsRepliesFilesOrWhatTheDoublesReceived) {
  CloudDouble cloud;
  AiDouble ai("anthropic");
  Sshd sshd;
  cloud.add_account({{"email", EMAIL}, {"password", ACCOUNT_PW}});
  ::setenv("QUORVANE_API_BASE_URL", cloud.base_url().c_str(), 1);
  qv::agent::http::testing::set_ca_file(ai.ca_file());
  qv::agent::http::testing::set_connect_to({ai.connect_to(QV_ANTHROPIC_API_HOST)});

  // A key with a passphrase, made by ssh-keygen: its private text is a secret too.
  TempDir keys("qvsecrets-keys-");
  std::string pem = make_key(keys.path(), "id", "ed25519", KEY_PP);
  std::string key_body = qv::splitlines(pem).at(2);  // a line of the sealed key's Base64
  ASSERT_GE(key_body.size(), 40u);

  // A PuTTY key with a passphrase, for a PuTTY session to import.
  make_key(keys.path(), "putty", "ed25519");
  run_tool({"sh", "-c", "printf '%s\\n' '" + PPK_PP + "' > " + (keys.path() / "pp").string()});
  run_tool({"puttygen", (keys.path() / "putty").string(), "-O", "private", "-o", (keys.path() / "putty.ppk").string(),
            "--new-passphrase", (keys.path() / "pp").string()});
  // The first line of the key file's private part.
  std::string ppk_body;
  auto ppk_lines = qv::splitlines(read_text(keys.path() / "putty.ppk"));
  for (size_t i = 0; i + 1 < ppk_lines.size(); ++i)
    if (ppk_lines[i].rfind("Private-Lines:", 0) == 0) ppk_body = ppk_lines[i + 1];
  ASSERT_GE(ppk_body.size(), 20u);

  Scan s;
  s.secrets = {{"account password", ACCOUNT_PW}, {"host password", HOST_PW},     {"SSH password", sshd.password()},
               {"key passphrase", KEY_PP},       {"private key", key_body},      {"host WireGuard key", WG_KEY},
               {"default WireGuard key", WG_DEFAULT_KEY}, {"notes", NOTES},      {"terminal output", TERM_TEXT},
               {"AI key", AI_KEY},                 {"imported password", IMPORT_PW}, {"PuTTY key passphrase", PPK_PP},
               {"PuTTY private key", ppk_body}};

  // Sign in, and store every kind of secret.
  ASSERT_TRUE(s.call("auth.login", {{"email", EMAIL}, {"password", ACCOUNT_PW}}).contains("result"));
  ojson key = s.ok("keys.import", {{"label", "deploy"}, {"private_key", pem}, {"passphrase", KEY_PP}});
  ojson ident = s.ok("vault.create_identity",
                     {{"label", "ops"}, {"username", "ops"}, {"password", HOST_PW}, {"ssh_key_id", key["id"]}, {"is_visible", true}});
  s.ok("vault.create_host", {{"label", "db"}, {"address", "db.internal"}, {"identity_id", ident["id"]},
                             {"wg_config", wg_text(WG_KEY)}, {"notes", NOTES}});
  ojson ssh_host = s.ok("vault.create_host", {{"label", "shell"}, {"address", "127.0.0.1"}, {"port", sshd.port()},
                                              {"identity", {{"username", sshd.user()}, {"password", sshd.password()}}}});
  s.ok("settings.set_wg_default", {{"config", wg_text(WG_DEFAULT_KEY)}});
  s.ok("vault.list", {{"set_name", "host_set"}});
  s.ok("vault.list", {{"set_name", "identity_set"}});
  s.ok("keys.list");

  // Terminals: a local shell and an SSH shell print the secret text.
  {
    ojson o = s.ok("term.open_local");
    auto ws = attach(o);
    ws->send_text("echo " + TERM_TEXT.substr(0, 7) + "\"\"" + TERM_TEXT.substr(7) + "\n");
    EXPECT_TRUE(read_until_text(*ws, TERM_TEXT));
    ws->send_text("exit\n");
    EXPECT_EQ(read_to_close(*ws), 4000);
  }
  {
    ojson first = s.call("term.open", {{"host_id", ssh_host["id"]}});
    ASSERT_EQ(first["error"]["code"], -32052) << first.dump();
    ojson o = s.ok("term.open", {{"host_id", ssh_host["id"]}, {"accepted_hosts", {first["error"]["data"]["host_spec"]}}});
    auto ws = attach(o);
    ws->send_text("echo " + TERM_TEXT.substr(0, 7) + "\"\"" + TERM_TEXT.substr(7) + "\n");
    EXPECT_TRUE(read_until_text(*ws, TERM_TEXT));
    ws->send_text("exit\n");
    EXPECT_EQ(read_to_close(*ws), 4000);
  }

  // Imports: a Termius export with a password, a PuTTY session whose key has a passphrase.
  std::string csv = "label,host,port,username,password\nimported,10.0.0.44,22,ops," + IMPORT_PW + "\n";
  s.ok("import.preview", {{"source", "termius"}, {"content", csv}});
  EXPECT_EQ(s.ok("import.commit", {{"source", "termius"}, {"content", csv}})["created"], 1);
  std::string session = "HostName=10.0.0.45\nPortNumber=22\nProtocol=ssh\nUserName=ana\nPublicKeyFile=" +
                        (keys.path() / "putty.ppk").string() + "\n";
  s.ok("import.preview", {{"source", "putty"}, {"content", session}});
  EXPECT_EQ(s.ok("import.commit", {{"source", "putty"}, {"content", session}, {"passphrase", "wrong"}})["created"], 0);
  EXPECT_EQ(s.ok("import.commit", {{"source", "putty"}, {"content", session}, {"passphrase", PPK_PP}})["created"], 1);

  // Sync both ways, then ask the assistant.
  s.ok("sync.push");
  s.ok("sync.pull");
  s.ok("agent.set_key", {{"key_id", "ANTHROPIC_API_KEY"}, {"value", AI_KEY}});
  s.ok("agent.providers");
  s.ok("agent.send", {{"message", "Por que o disco encheu?"}, {"provider_name", "Anthropic"},
                      {"attach_buffer", {{"text", "df -h\n/dev/sda1 100%\n"}}}});
  s.ok("settings.get");
  s.call("auth.logout");

  // The page's replies: a host's notes are part of its record, shown in the host editor.
  for (auto& r : s.replies) {
    auto hits = s.found(r);
    std::erase(hits, "notes");
    EXPECT_EQ(joined(hits), "") << "in a reply: " << r;
  }

  // Every file of the app folder, the logs among them.
  qv::log::flush();
  size_t files = 0, log_bytes = 0;
  for (auto& e : fs::recursive_directory_iterator(qv::app_dir())) {
    if (!e.is_regular_file()) continue;
    ++files;
    std::string text = qv::read_file(e.path()).value_or("");
    if (e.path().parent_path().filename() == "logs") log_bytes += text.size();
    EXPECT_EQ(joined(s.found(text)), "") << "in " << e.path();
  }
  EXPECT_GE(files, 5u);
  EXPECT_GT(log_bytes, 0u);

  // What the cloud double received: the account password only in the sign-in request.
  size_t cloud_requests = 0;
  for (const ojson& r : cloud.requests()) {
    ++cloud_requests;
    std::string all = r.dump() + r.value("body", "");
    auto hits = s.found(all);
    if (r["path"] == "/api/v3.1/login/") std::erase(hits, "account password");
    EXPECT_EQ(joined(hits), "") << "sent to the cloud: " << r["method"] << " " << r["path"];
  }
  EXPECT_GE(cloud_requests, 3u);

  // What the AI double received: the key only in its header, nothing else.
  ojson ai_requests = ai.requests();
  ASSERT_FALSE(ai_requests.empty());
  for (const ojson& r : ai_requests) {
    ojson r2 = r;
    for (auto& [name, value] : r2["headers"].items())
      if (qv::lower(name) == "x-api-key") {
        EXPECT_EQ(value, AI_KEY);
        value = "";
      }
    EXPECT_EQ(joined(s.found(r2.dump() + r2.value("body", ""))), "") << "sent to the AI service: " << r["path"];
  }
}

}  // namespace
