// The Termius CSV reader over exports written here: column matching, rows, CSV quoting and warnings.
#include "importers/termius.hpp"

#include <gtest/gtest.h>

#include "importers/reader_testing.hpp"

using namespace qv::importers;
using namespace qv::importers::testing;

namespace {
// The warning texts are written out again because the reader keeps its own in an unnamed
// namespace; a change of wording there must be repeated here.
const std::string UNREADABLE = "CSV ilegível.";
const std::string NO_COLUMNS = "CSV sem colunas reconhecidas (esperado: Label, Hostname/IP, Port, …).";
std::string left_out(int n) { return std::to_string(n) + " linhas ignoradas (não-SSH ou sem host)."; }
}  // namespace

TEST(TermiusReader, Table) {
  // None of these columns stands at its position in the reader's Slot enum, so a reader that went
  // by position instead of by name would fail. Each row below must keep this order of eight cells.
  const std::string full = "Groups,Label,Tags,Hostname/IP,Protocol,Port,Username,Password\n";
  struct Case {
    std::string name, text;
    std::vector<ojson> hosts, warnings;
  } cases[] = {
      {"exact headers", full + "Prod,web,\"prod;web, db\",10.0.0.1,ssh,2222,ana,segredo\n",
       {draft("web", "10.0.0.1", 2222, "ana", nullptr, nullptr, "Prod", {"prod", "web", "db"}, true)},
       {}},
      {"mosh kept, telnet left out", full + ",a,,h1,mosh,,,\n,b,,h2,telnet,,,\n,c,,h3,SSH,,,\n",
       {draft("a", "h1"), draft("c", "h3")}, {left_out(1)}},
      {"no address left out, label falls back to address", full + ",,,,ssh,,,\n,,,h,,,,\n", {draft("h", "h")},
       {left_out(1)}},
      {"ports", full + ",a,,h,,0,,\n,b,,h,,65536,,\n,c,,h,,xx,,\n,d,,h,,65535,,\n",
       {draft("a", "h"), draft("b", "h"), draft("c", "h"), draft("d", "h", 65535)}, {}},
      {"passphrase column is not the password, jump/proxy host not the address, host port is the port",
       "Name,SSH Key Passphrase,Jump Host,Proxy Host,Host Port,Server Address\nn,pp,j,p,2200,addr\n",
       {draft("n", "addr", 2200)}, {}},
      {"only a label column", "Label\na\nb\n", {}, {left_out(2)}},
      {"no recognised column", "Foo,Bar\n1,2\n", {}, {NO_COLUMNS}},
      {"empty text", "", {}, {NO_COLUMNS}},
      {"quoted cell over two lines, doubled quotes, CRLF",
       "Label,Host,User\r\n\"dois\r\nlinhas\",h,\"o \"\"chefe\"\"\"\r\n",
       {draft("dois\r\nlinhas", "h", 22, "o \"chefe\"")}, {}},
      {"short row and extra cells", "Label,Host,Port,User\na,h\nb,h2,22,u,extra,more\n",
       {draft("a", "h"), draft("b", "h2", 22, "u")}, {}},
      {"blank lines skipped, cells trimmed", "Label,Host\n\n  a  ,  h  \n\n", {draft("a", "h")}, {}},
      {"malformed after good rows", "Label,Host\na,h\n\"b,h2\n", {}, {UNREADABLE}},
      {"character after a closing quote", "Label,Host\n\"a\"x,h\n", {}, {UNREADABLE}},
      {"malformed header", "\"Label,Host\n", {}, {UNREADABLE}},
      {"UTF-8 values", "Label,Host,Group\nservidor ção,h,Produção\n",
       {draft("servidor ção", "h", 22, nullptr, nullptr, nullptr, "Produção")}, {}},
  };
  // Hosts and warnings are compared whole and in order, so an unexpected extra warning fails a
  // case just as a missing host does. The trace names the failing case.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = termius::parse(c.text);
    EXPECT_EQ(hosts_of(r), ojson(c.hosts));
    EXPECT_EQ(warnings_of(r), ojson(c.warnings));
  }
}

TEST(TermiusReader, PasswordStaysInTheDraftOnly) {
  auto r = termius::parse("Label,Host,Password\na,h,s3gr3do\nb,h,\n");
  ASSERT_EQ(r.hosts.size(), 2u);
  EXPECT_EQ(r.hosts[0].password, "s3gr3do");
  // An empty password cell must give no password at all, not an empty one.
  EXPECT_EQ(r.hosts[1].password, std::nullopt);
  // The dictionary form may say that a password exists but must not contain its text, so the whole
  // dump is searched and not just one field.
  EXPECT_EQ(r.hosts[0].to_dict().dump().find("s3gr3do"), std::string::npos);
  EXPECT_TRUE(r.hosts[0].to_dict()["has_password"].get<bool>());
}

TEST(TermiusReader, RowLimit) {
  std::string text = "Label,Host,Protocol\n";
  // Row 2 is skipped, so rows 0 to 5000 yield the 5000 drafts. Row 5001 then trips the limit, and
  // it and row 5002 are not examined, which leaves the skipped count at 1.
  for (int i = 0; i < 5003; ++i) text += "n" + std::to_string(i) + ",h," + (i == 2 ? "rdp" : "ssh") + "\n";
  auto r = termius::parse(text);
  EXPECT_EQ(r.hosts.size(), 5000u);
  // The limit warning comes before the skipped count. The extra parentheses keep the comma inside
  // the braces from splitting the macro's arguments.
  EXPECT_EQ(warnings_of(r), (ojson{"Limite de 5000 linhas atingido.", left_out(1)}));
}
