// What every fuzz target shares: the input as text, a private home folder so that nothing a target
// writes lands in the user's, and the property check that fails the run.
#pragma once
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

}  // namespace qvfuzz
