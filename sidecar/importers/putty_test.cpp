// The PuTTY sessions reader over registry exports and Unix session files written here.
#include "importers/putty.hpp"

#include <gtest/gtest.h>

#include "importers/reader_testing.hpp"

using namespace qv::importers;
using namespace qv::importers::testing;

namespace {
const std::string HEAD = "Windows Registry Editor Version 5.00\r\n\r\n";
std::string key(const std::string& name) {
  return "[HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY\\Sessions\\" + name + "]\r\n";
}
}  // namespace

TEST(PuttyReader, Table) {
  struct Case {
    std::string name, text;
    std::vector<ojson> hosts, warnings;
  } cases[] = {
      {"registry session",
       HEAD + key("web") +
           "\"HostName\"=\"10.0.0.1\"\r\n\"PortNumber\"=dword:00000016\r\n\"UserName\"=\"ana\"\r\n\"Protocol\"=\"ssh\"\r\n",
       {draft("web", "10.0.0.1", 22, "ana")}, {}},
      {"dword ports", HEAD + key("a") + "\"HostName\"=\"h\"\r\n\"PortNumber\"=dword:000001bb\r\n" + key("b") +
                          "\"HostName\"=\"h\"\r\n\"PortNumber\"=DWORD:00000000\r\n",
       {draft("a", "h", 443), draft("b", "h")}, {}},
      {"escaped name", HEAD + key("my%20server%C3%A7") + "\"HostName\"=\"h\"\r\n", {draft("my serverç", "h")},
       {}},
      {"telnet warned, empty host dropped silently",
       HEAD + key("tel") + "\"HostName\"=\"h\"\r\n\"Protocol\"=\"telnet\"\r\n" + key("empty") + "\"HostName\"=\"\"\r\n",
       {}, {"Sessão 'tel' ignorada (protocolo telnet, não-SSH)."}},
      {"key file path with doubled backslashes and proxy host",
       HEAD + key("k") +
           "\"HostName\"=\"h\"\r\n\"PublicKeyFile\"=\"C:\\\\Users\\\\ana\\\\k.ppk\"\r\n\"ProxyHost\"=\"px\"\r\n",
       {draft("k", "h", 22, nullptr, "C:\\Users\\ana\\k.ppk", "px")}, {}},
      {"escaped quote in a value", HEAD + key("q") + "\"HostName\"=\"h\"\r\n\"UserName\"=\"a\\\"b\"\r\n",
       {draft("q", "h", 22, "a\"b")}, {}},
      {"other keys and their values ignored",
       HEAD + "[HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY\\SshHostKeys]\r\n\"HostName\"=\"x\"\r\n" + key("s") +
           "\"HostName\"=\"h\"\r\n[HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY\\Jumplist]\r\n\"HostName\"=\"y\"\r\n",
       {draft("s", "h")}, {}},
      {"later value replaces earlier", HEAD + key("r") + "\"HostName\"=\"a\"\r\n\"HostName\"=\"b\"\r\n",
       {draft("r", "b")}, {}},
      {"decimal text port in registry", HEAD + key("d") + "\"HostName\"=\"h\"\r\n\"PortNumber\"=\"2022\"\r\n",
       {draft("d", "h", 2022)}, {}},
      {"unix session file", "HostName=srv.example\nPortNumber=2200\nUserName=root\n# note\nProtocol=ssh\n",
       {draft("srv.example", "srv.example", 2200, "root")}, {}},
      {"unix session file of another protocol", "HostName=h\nProtocol=raw\n", {},
       {"Sessão 'h' ignorada (protocolo raw, não-SSH)."}},
      {"unix session file without host", "PortNumber=22\n", {}, {}},
      {"unix session file, port out of range", "HostName=h\nPortNumber=99999\n", {draft("h", "h")}, {}},
      {"empty text", "", {}, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = putty::parse(c.text);
    EXPECT_EQ(hosts_of(r), ojson(c.hosts));
    EXPECT_EQ(warnings_of(r), ojson(c.warnings));
  }
}

TEST(PuttyReader, SessionLimitAfterProtocolWarnings) {
  std::string text = HEAD;
  for (int i = 0; i < 5002; ++i)
    text += key("s" + std::to_string(i)) + "\"HostName\"=\"h\"\r\n" + (i == 3 ? "\"Protocol\"=\"rlogin\"\r\n" : "");
  auto r = putty::parse(text);
  EXPECT_EQ(r.hosts.size(), 5000u);
  EXPECT_EQ(warnings_of(r),
            (ojson{"Sessão 's3' ignorada (protocolo rlogin, não-SSH).", "Limite de 5000 sessões atingido."}));
}
