/*
 * Gets the backend's ready line from a file descriptor and turns it into a port and token record.
 * read_first_line delivers the raw line and parse_ready_line is strict about the encoding and JSON
 * but lenient about the members, which keep their defaults when absent or of another type.
 */
#include "ready_line.hpp"

#include <unistd.h>

#include <cerrno>

#include "core/json_io.hpp"
#include "core/pyrules.hpp"

namespace qvshell {

std::string SidecarReady::to_json() const {
  qv::ojson j;
  j["port"] = port;
  j["token"] = token;
  return qv::dump_compact(j);
}

std::optional<SidecarReady> parse_ready_line(std::string_view line) {
  std::string text(line);
  // Lossy decoding changes malformed bytes, so any difference means the line was not UTF-8.
  if (qv::decode_utf8_lossy(text) != text) return std::nullopt;
  auto parsed = qv::parse_json(text);
  if (!parsed) return std::nullopt;
  const qv::ojson& v = *parsed;
  SidecarReady r;
  if (v.is_object()) {
    auto p = v.find("port");
    if (p != v.end() && p->is_number_unsigned()) r.port = static_cast<uint16_t>(p->get<uint64_t>() & 0xFFFFu);
    auto t = v.find("token");
    if (t != v.end() && t->is_string()) r.token = t->get<std::string>();
  }
  return r;
}

std::optional<std::string> read_first_line(int fd) {
  constexpr size_t kLimit = 1u << 20;
  std::string line;
  char buf[8192];
  bool any = false;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    any = true;
    std::string_view chunk(buf, static_cast<size_t>(n));
    auto nl = chunk.find('\n');
    // Without a line feed, substr takes the whole chunk. Bytes after a line feed are already
    // consumed from fd and are dropped.
    line.append(chunk.substr(0, nl));
    if (line.size() > kLimit) return std::nullopt;
    if (nl != std::string_view::npos) break;
  }
  if (!any) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace qvshell
