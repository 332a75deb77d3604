// The OpenSSH configuration reader over configurations written here, one behaviour per row.
#include "importers/openssh.hpp"

#include <gtest/gtest.h>

#include "importers/reader_testing.hpp"

using namespace qv::importers;
using namespace qv::importers::testing;

namespace {
// These repeat the reader's texts in full, because its constants are local to its own source file;
// a change of wording there has to be made here too. Their numbers follow the order in which the
// reader adds them.
const std::string W1 = "Padrões coringa (Host *, ?) ignorados — são defaults, não hosts.";
const std::string W2 = "Blocos Match ignorados — não mapeiam para um host único.";
const std::string W3 = "Opções antes do primeiro Host (defaults globais) ignoradas.";
const std::string W4 = "ProxyJump detectado — o salto não é importado no MVP; configure-o depois.";
}  // namespace

// Each row pairs a configuration with the complete lists of drafts and warnings it must give.
// Drafts are expected in the order of the names in the text, and an empty warning list means that
// none may appear.
TEST(OpenSshReader, Table) {
  struct Case {
    std::string name, text;
    std::vector<ojson> hosts, warnings;
  } cases[] = {
      {"two names share one block", "Host web db\n  HostName 10.0.0.5\n  User ana\n",
       {draft("web", "10.0.0.5", 22, "ana"), draft("db", "10.0.0.5", 22, "ana")}, {}},
      {"star only", "Host *\n  User root\n", {}, {W1}},
      {"star and negation", "Host * !web\n  Port 2\n", {}, {W1}},
      {"question mark pattern beside a name", "Host web? api\n  HostName a.b\n", {draft("api", "a.b")}, {W1}},
      {"wildcard options are not applied", "Host *\n  User root\n  Port 2222\nHost a\n", {draft("a", "a")}, {W1}},
      {"first HostName wins", "Host a\n HostName one\n HostName two\n", {draft("a", "one")}, {}},
      {"port out of range", "Host a\n Port 70000\n", {draft("a", "a")}, {}},
      {"port of letters", "Host a\n Port ssh\n", {draft("a", "a")}, {}},
      {"port kept", "Host a\n Port 2222\n", {draft("a", "a", 2222)}, {}},
      {"port 0", "Host a\n Port 0\n", {draft("a", "a")}, {}},
      {"inline comment after the address", "Host a\n HostName 1.2.3.4 # office\n", {draft("a", "1.2.3.4")},
       {}},
      {"quoted user with a space", "Host a\n User \"ana maria\"\n", {draft("a", "a", 22, "ana maria")}, {}},
      {"single quotes and unclosed quote", "Host a\n User 'x y'\n IdentityFile \"~/k ey\n",
       {draft("a", "a", 22, "x y", "~/k ey")}, {}},
      {"quoted host pattern", "Host \"my host\"\n", {draft("my host", "my host")}, {}},
      {"global option first", "User root\nHost a\n", {draft("a", "a")}, {W3}},
      {"Match after Host only warns Match", "Host a\nMatch host b\n User x\n Port 1\n", {draft("a", "a")}, {W2}},
      {"Match before any Host", "Match all\n User x\nHost a\n", {draft("a", "a")}, {W2}},
      {"options after Match do not reach the next Host", "Host a\nMatch all\n User x\nHost b\n HostName c\n",
       {draft("a", "a"), draft("b", "c")}, {W2}},
      {"keyword with equals", "Host=a\nHostName = 1.1.1.1\nPort=2200\n", {draft("a", "1.1.1.1", 2200)}, {}},
      {"keyword case ignored", "HOST a\n  hostname b\n  USER c\n", {draft("a", "b", 22, "c")}, {}},
      {"proxy jump and identity file shown",
       "Host a\n  ProxyJump bastion\n  IdentityFile ~/.ssh/id_ed25519\n",
       {draft("a", "a", 22, nullptr, "~/.ssh/id_ed25519", "bastion")}, {W4}},
      {"Include is not followed and tokens kept", "Include ~/.ssh/other\nHost %h\n HostName %h.example\n",
       {draft("%h", "%h.example")}, {W3}},
      {"comments and blank lines, CRLF", "# top\r\n\r\nHost a\r\n  # inside\r\n  User u\r\n",
       {draft("a", "a", 22, "u")}, {}},
      {"UTF-8 names", "Host servidor-ção\n  User joão\n", {draft("servidor-ção", "servidor-ção", 22, "joão")},
       {}},
      {"lines that are no keyword", "Host a\n  =x\n  1Port 3\n", {draft("a", "a")}, {}},
      {"empty User reads as none, first value wins even empty", "Host a\n User\n User b\n", {draft("a", "a")},
       {}},
      {"every warning, in order",
       "Port 1\nHost *\nMatch all\nHost j\n ProxyJump x\n",
       {draft("j", "j", 22, nullptr, nullptr, "x")}, {W1, W2, W3, W4}},
      {"empty text", "", {}, {}},
  };
  // Two rows worth tracing: with "Host a", "Match all", "User x", "Host b", the Match line closes
  // the block of a, so "User x" goes nowhere and neither draft has a user. The lines "=x" and
  // "1Port 3" do not begin with a letter, so they are skipped without a warning.
  for (auto& c : cases) {
    // Names the failing row, since the loop goes on after a failed EXPECT_EQ.
    SCOPED_TRACE(c.name);
    auto r = openssh::parse(c.text);
    EXPECT_EQ(hosts_of(r), ojson(c.hosts));
    EXPECT_EQ(warnings_of(r), ojson(c.warnings));
  }
}

TEST(OpenSshReader, DraftLimit) {
  // The wildcard comes first so that the test also shows its warning standing ahead of the
  // limit's.
  std::string text = "Host *\n";
  // One host more than the limit: h0 to h4999 become drafts and h5000 raises the flag. Each block
  // has a jump host, yet the warning is expected once.
  for (int i = 0; i < 5001; ++i) text += "Host h" + std::to_string(i) + "\n ProxyJump j\n";
  auto r = openssh::parse(text);
  // ASSERT stops the test here on a mismatch, because back() on the next line needs a list that is
  // not empty.
  ASSERT_EQ(r.hosts.size(), 5000u);
  // Shows that the first names are kept and the surplus is cut from the end.
  EXPECT_EQ(r.hosts.back().alias, "h4999");
  // The limit warning comes last, after the ones with fixed texts. The parentheses keep the commas
  // in the braces from splitting the macro's arguments.
  EXPECT_EQ(warnings_of(r), (ojson{W1, W4, "Limite de 5000 hosts atingido — o restante foi ignorado."}));
  // Exactly 5000 concrete names give no limit warning.
  std::string exact;
  // These blocks have no wildcard, Match or jump host, so a limit warning raised one name too
  // early would be the sole entry in the list.
  for (int i = 0; i < 5000; ++i) exact += "Host h" + std::to_string(i) + "\n";
  EXPECT_EQ(openssh::parse(exact).warnings.size(), 0u);
}
