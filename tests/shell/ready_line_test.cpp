// The backend's ready line as the desktop program reads it.
#include <gtest/gtest.h>
#include <unistd.h>

#include "ready_line.hpp"

using qvshell::parse_ready_line;
using qvshell::read_first_line;

// Reading the ready line has two steps, taking the first line from a descriptor and parsing it,
// and each is driven here by a table. Parsing fails only when the text is not exactly one JSON
// value in valid UTF-8; a value of the wrong shape still gives a record, with port 0 or an empty
// token.
TEST(ReadyLine, ParsesAsTheTableSays) {
  struct Case {
    std::string line;
    bool stored;
    uint16_t port;
    std::string token;
  };
  // 70000 - 65536 = 4464, the low 16 bits. Other unfit ports become 0 and are not converted: -1
  // does not wrap to 65535, and neither 80.5 nor the string "80" turns into 80.
  const std::vector<Case> cases = {
      {R"({"port": 41234, "token": "ab12"})", true, 41234, "ab12"},
      {R"({"port": 70000, "token": "t"})", true, 4464, "t"},  // cut to 16 bits
      {R"({"port": 5000})", true, 5000, ""},                  // no token
      {R"([1, 2, 3])", true, 0, ""},                          // an array still counts
      {R"("text")", true, 0, ""},
      {R"({"port": -1, "token": 5})", true, 0, ""},
      {R"({"port": 80.5, "token": "x"})", true, 0, "x"},
      {R"({"port": "80", "token": "x"})", true, 0, "x"},
      {"  {\"port\": 7, \"token\": \"é\"}\t", true, 7, "é"},  // white space around, UTF-8 kept
      {"{\"port\": 7, \"token\": \"\xff\"}", false, 0, ""},    // not UTF-8
      {"\xc3({\"port\": 7})", false, 0, ""},
      {"not json", false, 0, ""},
      {R"({"port": 1} {"port": 2})", false, 0, ""},  // two values
      {"", false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = parse_ready_line(c.line);
    ASSERT_EQ(r.has_value(), c.stored);
    // A refused line has no record, so the row's port and token are not compared.
    if (!r) continue;
    EXPECT_EQ(r->port, c.port);
    EXPECT_EQ(r->token, c.token);
  }
}

TEST(ReadyLine, RecordSerialisesPortBeforeToken) {
  qvshell::SidecarReady r{4464, "abc"};
  EXPECT_EQ(r.to_json(), R"({"port":4464,"token":"abc"})");
}

TEST(ReadyLine, ReadsOnlyTheFirstLine) {
  struct Case {
    std::string input;
    std::optional<std::string> line;
  };
  // The line comes without its line feed or the carriage return before it. A lone line feed is an
  // empty line, which differs from a stream that ends with no byte at all.
  const std::vector<Case> cases = {
      {"{\"port\":1}\r\nsecond line\n", "{\"port\":1}"},
      {"no line feed", "no line feed"},
      {"\n", ""},
      {"", std::nullopt},  // end of stream before any byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // One thread can write everything before reading because these inputs fit in the pipe's
    // buffer. The write end is then closed so that input without a line feed ends instead of
    // blocking the reader.
    ASSERT_EQ(::write(fds[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
    ::close(fds[1]);
    EXPECT_EQ(read_first_line(fds[0]), c.line);
    ::close(fds[0]);
  }
}
