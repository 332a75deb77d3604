// What the desktop program keeps of the backend's ready line, and how the line is read.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qvshell {

struct SidecarReady {
  uint16_t port = 0;
  std::string token;
  // to_json: {"port": N, "token": "..."} in this order.
  std::string to_json() const;
};

// parse_ready_line: the record of one line (line feed already removed). None when the text is not
// UTF-8 or not exactly one JSON value; a value that is not an object gives port 0 and no token.
std::optional<SidecarReady> parse_ready_line(std::string_view line);

// read_first_line: reads up to the first line feed (or the end of the stream) from fd, dropping the
// line feed and a carriage return before it. None on a read error, an end before any byte, or a line
// longer than 1 MiB.
std::optional<std::string> read_first_line(int fd);

}  // namespace qvshell
