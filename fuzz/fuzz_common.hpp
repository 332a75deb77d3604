// What every fuzz target shares: the input as text, a private home folder so that nothing a target
// writes lands in the user's, and the property check that fails the run.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace qvfuzz {

inline std::string_view text(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// private_home: a fresh folder made HOME for the whole run (the app folder lives under it).
inline std::filesystem::path private_home() {
  static const std::filesystem::path home = [] {
    char tmpl[] = "/tmp/qv-fuzz-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    if (!made) std::abort();
    ::setenv("HOME", made, 1);
    return std::filesystem::path(made);
  }();
  return home;
}

// require: a broken property is a crash, so libFuzzer keeps the input and fails the run.
inline void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

// Bytes: the input read front to back; past its end, empty.
struct Bytes {
  std::string_view in;
  size_t at = 0;
  uint8_t byte() { return at < in.size() ? uint8_t(in[at++]) : 0; }
  // chunk: as many bytes as the next byte says (fewer at the end).
  std::string_view chunk() {
    size_t n = std::min<size_t>(byte(), in.size() - std::min(at, in.size()));
    auto s = in.substr(std::min(at, in.size()), n);
    at += n;
    return s;
  }
};

// put_u32, put_string: the SSH wire forms (a big-endian count; a string after its length), appended.
inline void put_u32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(char((v >> s) & 0xff));
}
inline void put_string(std::string& out, std::string_view s) {
  put_u32(out, uint32_t(s.size()));
  out.append(s);
}

}  // namespace qvfuzz
