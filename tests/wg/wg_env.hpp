// WireGuard tests: a folder holding a "wireproxy" that runs the stand-in with the test's own mode,
// record file and name map, put first on the backend's search path.
#pragma once
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "harness/paths.hpp"
#include "harness/sidecar.hpp"

namespace wgtest {

using namespace qvtest;

// which: the first executable named name on PATH (the interpreter the wrapper calls by path).
inline std::string which(const std::string& name) {
  std::stringstream ss(std::getenv("PATH") ? std::getenv("PATH") : "");
  for (std::string d; std::getline(ss, d, ':');)
    if (!d.empty() && ::access((fs::path(d) / name).c_str(), X_OK) == 0) return (fs::path(d) / name).string();
  return "/usr/bin/" + name;
}

// FakeWireproxy: bin/wireproxy runs the stand-in in the given mode (empty: the mode the configuration
// names, else serving); events() reads what it recorded.
class FakeWireproxy {
 public:
  explicit FakeWireproxy(const std::string& mode = "serve", const std::vector<std::string>& resolve = {})
      : dir_("qvwgbin-") {
    fs::create_directories(bin());
    std::ofstream w(bin() / "wireproxy");
    w << "#!/bin/sh\nexec '" << which("python3") << "' '" << harness::source_dir() << "/tests/doubles/wireproxy_standin'"
      << " --record '" << record_path().string() << "'";
    if (!mode.empty()) w << " --mode '" << mode << "'";
    for (const auto& r : resolve) w << " --resolve '" << r << "'";
    w << " \"$@\"\n";
    w.close();
    ::chmod((bin() / "wireproxy").c_str(), 0755);
  }
  fs::path bin() const { return dir_.path() / "bin"; }
  fs::path record_path() const { return dir_.path() / "record.jsonl"; }
  // path_env: the search path with bin() first.
  std::string path_env() const {
    const char* p = std::getenv("PATH");
    return bin().string() + ":" + (p ? p : "/usr/bin:/bin");
  }
  // events: the recorded events of one kind ("start", "auth", "connect", "listening").
  std::vector<ojson> events(const std::string& kind) const {
    std::vector<ojson> out;
    std::ifstream in(record_path());
    for (std::string line; std::getline(in, line);)
      if (auto j = ojson::parse(line, nullptr, false); j.is_object() && j["event"] == kind) out.push_back(j);
    return out;
  }

 private:
  TempDir dir_;
};

// process_alive: whether pid names a process that has not ended (zombies count as ended).
inline bool process_alive(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), {});
  auto rp = s.rfind(')');
  return rp != std::string::npos && s.size() > rp + 2 && s[rp + 2] != 'Z';
}

inline size_t entries(const fs::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

}  // namespace wgtest
