// The MobaXterm sessions reader over INI files written here.
#include "importers/mobaxterm.hpp"

#include <gtest/gtest.h>

#include "importers/reader_testing.hpp"

using namespace qv::importers;
using namespace qv::importers::testing;

namespace {
// session: a bookmark value with the given connection fields (1-based; missing ones empty).
std::string session(const std::vector<std::string>& fields) {
  // The separator goes before each field but the first, so {"0", "h"} becomes "0%h" and an empty
  // field still keeps its place.
  std::string s;
  for (size_t i = 0; i < fields.size(); ++i) s += (i ? "%" : "") + fields[i];
  // The leading "#109#" makes the joined fields the third part when the reader splits at '#',
  // which is where it looks for them.
  return "#109#" + s + "#MobaFont%10%0%0%-1%15%236,236,236%30,30,30%180,180,192%0%-1%0%%xterm%-1%0%_Std_Colors_0_%80%24%0%1%-1%<none>%%0%1%-1#0# #-1";
}
// Builds a list long enough to hold a key: type, host, port and user come first, "-1" fills up to
// 14 entries, and the key then lands at position 15, where the reader expects it.
std::vector<std::string> fields(const std::string& type, const std::string& host, const std::string& port,
                                const std::string& user, const std::string& key = "") {
  std::vector<std::string> f = {type, host, port, user};
  while (f.size() < 14) f.push_back("-1");
  f.push_back(key);
  f.push_back("0");
  return f;
}
// Has to equal the reader's warning letter for letter, since the tests compare whole texts.
std::string left_out(int n) { return std::to_string(n) + " entradas ignoradas (não-SSH ou sem endereço)."; }
}  // namespace

// Each row pairs an INI text with the full lists of drafts and warnings it must give, so an extra,
// missing or reordered item fails the row.
TEST(MobaxtermReader, Table) {
  struct Case {
    std::string name, text;
    std::vector<ojson> hosts, warnings;
  } cases[] = {
      {"ssh session with key on the current drive",
       "[Bookmarks]\r\nSubRep=\r\nImgNum=42\r\nweb=" +
           session(fields("0", "10.0.0.1", "2222", "root", "_CurrentDrive_\\Users\\ana\\k.ppk")) + "\r\n",
       {draft("web", "10.0.0.1", 2222, "root", "C:\\Users\\ana\\k.ppk")}, {}},
      {"telnet, rdp and hostless ssh left out",
       "[Bookmarks_1]\nSubRep=Pasta\nt=" + session(fields("1", "h", "23", "")) + "\nr=" +
           session(fields("4", "h", "3389", "")) + "\nn=" + session(fields("0", "", "22", "")) + "\nok=" +
           session(fields("0", "h", "22", "")) + "\n",
       {draft("ok", "h")}, {left_out(3)}},
      {"default user and empty port", "[Bookmarks]\na=" + session(fields("0", "h", "", "<default>")) + "\n",
       {draft("a", "h")}, {}},
      {"port out of range and of letters",
       "[Bookmarks]\na=" + session(fields("0", "h", "70000", "u")) + "\nb=" + session(fields("0", "h", "x", "")) + "\n",
       {draft("a", "h", 22, "u"), draft("b", "h")}, {}},
      {"sessions outside bookmarks ignored uncounted",
       "[Misc]\na=" + session(fields("0", "h", "22", "")) + "\n[bookmarks]\nb=" + session(fields("0", "h", "22", "")) +
           "\n",
       {}, {}},
      {"too few parts counted", "[Bookmarks]\na=#109\nb=   \n", {}, {left_out(1)}},
      {"empty name takes the address", "[Bookmarks]\n=" + session(fields("0", "h", "22", "")) + "\n",
       {draft("h", "h")}, {}},
      {"short field list", "[Bookmarks]\na= #109#0%h\n", {draft("a", "h")}, {}},
      {"replacement characters kept", "[Bookmarks]\nsess\xEF\xBF\xBDo=" + session(fields("0", "h", "22", "")) + "\n",
       {draft("sess\xEF\xBF\xBDo", "h")}, {}},
      {"empty text", "", {}, {}},
  };
  for (auto& c : cases) {
    // Names the row in a failure message; EXPECT_EQ does not stop the loop, so several rows can
    // fail in one run.
    SCOPED_TRACE(c.name);
    auto r = mobaxterm::parse(c.text);
    EXPECT_EQ(hosts_of(r), ojson(c.hosts));
    EXPECT_EQ(warnings_of(r), ojson(c.warnings));
  }
}

TEST(MobaxtermReader, SessionLimit) {
  // The entry of type "1" stands first so that it is counted before the limit ends the reading;
  // placed after the 5000th draft it would not be counted.
  std::string text = "[Bookmarks]\nbad=" + session(fields("1", "h", "22", "")) + "\n";
  // s0 to s4999 fill the list and s5000 sets off the limit.
  for (int i = 0; i < 5001; ++i) text += "s" + std::to_string(i) + "=" + session(fields("0", "h", "22", "")) + "\n";
  auto r = mobaxterm::parse(text);
  EXPECT_EQ(r.hosts.size(), 5000u);
  // The limit comes before the count of entries left out. The parentheses keep the macro from
  // taking the comma inside the braces as one between its arguments.
  EXPECT_EQ(warnings_of(r), (ojson{"Limite de 5000 sessões atingido.", left_out(1)}));
}
