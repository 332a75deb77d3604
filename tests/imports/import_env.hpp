// Import tests: the real backend program signed in at the cloud double, source files and key files
// written at test time, and the vault read back through `vault.list` and `keys.list`. Every reply and
// the backend's log are kept, so a test can assert that no password, passphrase or key left the
// backend.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "harness/sidecar.hpp"
#include "harness/signed_in.hpp"

namespace importtest {

using ojson = nlohmann::ordered_json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Secrets the tests put into sources; no reply and no log line may contain one.
inline const char* SECRET_PASSWORD = "csv-Senha-8d2e";
inline const char* SECRET_PASSPHRASE = "ppk-Frase-51aa";

// run: a tool's standard output; fails the test when it exits non-zero.
inline std::string run(const std::vector<std::string>& argv) {
  auto r = qvtest::run_program(argv, {});
  EXPECT_EQ(r.status, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << " " << r.out;
  return r.out;
}

inline void write_file(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
  ::chmod(p.c_str(), 0600);
}

// reg: a PuTTY registry export with one session per entry {name, host, port, user, key file}.
struct RegSession {
  std::string name, host;
  int port = 22;
  std::string user, key_file;
};
inline std::string reg(const std::vector<RegSession>& sessions) {
  std::string out = "Windows Registry Editor Version 5.00\r\n\r\n";
  auto esc = [](const std::string& s) {
    std::string o;
    for (char c : s) {
      if (c == '\\' || c == '"') o += '\\';
      o += c;
    }
    return o;
  };
  for (const auto& s : sessions) {
    char port[16];
    std::snprintf(port, sizeof port, "%08x", s.port);
    out += "[HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY\\Sessions\\" + s.name + "]\r\n";
    out += "\"HostName\"=\"" + esc(s.host) + "\"\r\n\"PortNumber\"=dword:" + port + "\r\n\"Protocol\"=\"ssh\"\r\n";
    if (!s.user.empty()) out += "\"UserName\"=\"" + esc(s.user) + "\"\r\n";
    if (!s.key_file.empty()) out += "\"PublicKeyFile\"=\"" + esc(s.key_file) + "\"\r\n";
    out += "\r\n";
  }
  return out;
}

// ppk_of: converts an ssh-keygen key of the given type into a PPK file with puttygen (version 2 or
// 3, protected with passphrase when not empty); returns the PPK path.
inline fs::path ppk_of(const fs::path& dir, const std::string& name, const std::string& type, int version,
                       const std::string& passphrase = "") {
  fs::path key = dir / name;
  run({"ssh-keygen", "-q", "-t", type, "-N", "", "-C", name, "-f", key.string()});
  fs::path out = dir / (name + ".ppk");
  std::vector<std::string> argv = {"puttygen", key.string(), "-O", "private", "-o", out.string(),
                                   "--ppk-param", "version=" + std::to_string(version)};
  fs::path passfile = dir / (name + ".pass");
  if (!passphrase.empty()) {
    write_file(passfile, passphrase + "\n");
    argv.push_back("--new-passphrase");
    argv.push_back(passfile.string());
  }
  run(argv);
  return out;
}

class ImportTest : public ::testing::Test {
 protected:
  qvtest::SignedIn si;
  qvtest::TempDir dir{"qv-import-"};

  fs::path path(const std::string& name) const { return dir.path() / name; }

  ojson call(const std::string& method, const ojson& params = ojson::object()) {
    ojson r = si.ctl->call(method, params, 120s);
    replies.push_back(r);
    return r;
  }
  ojson ok(const std::string& method, const ojson& params = ojson::object()) {
    ojson r = call(method, params);
    EXPECT_TRUE(r.contains("result")) << method << " -> " << r.dump();
    return r.contains("result") ? r["result"] : ojson(nullptr);
  }
  ojson err(const std::string& method, const ojson& params = ojson::object()) {
    ojson r = call(method, params);
    EXPECT_TRUE(r.contains("error")) << method << " -> " << r.dump();
    return r.contains("error") ? r["error"] : ojson::object();
  }
  ojson list(const std::string& set) { return ok("vault.list", {{"set_name", set}}); }
  ojson hosts() { return list("host_set"); }
  // host: the stored host labelled so (null when none); count_label: how many carry that label.
  ojson host(const std::string& label) {
    for (auto& h : hosts())
      if (h["label"] == label) return h;
    return nullptr;
  }
  size_t count_label(const std::string& label) {
    size_t n = 0;
    for (auto& h : hosts()) n += h["label"] == label;
    return n;
  }
  // identity_of: the identity record of a host record (null when it has none).
  ojson identity_of(const ojson& h) {
    for (auto& i : list("identity_set"))
      if (i["id"] == h["identity_id"]) return i;
    return nullptr;
  }
  std::string store_bytes() { return qv::read_file(si.sc->app_dir() / "storage").value_or(""); }
  // bulk_requests: how many requests reached the cloud's bulk endpoint (each sync step makes one).
  size_t bulk_requests() {
    size_t n = 0;
    for (auto& r : si.cloud.requests()) n += r["path"] == "/api/v3/terminal/bulk/";
    return n;
  }

  void TearDown() override {
    for (const ojson& r : replies) EXPECT_FALSE(holds_secret(r.dump())) << r.dump();
    EXPECT_FALSE(holds_secret(si.sc->stderr_text())) << si.sc->stderr_text();
  }

  static bool holds_secret(const std::string& text) {
    for (const char* s : {SECRET_PASSWORD, SECRET_PASSPHRASE, "PRIVATE KEY", "Private-Lines"})
      if (text.find(s) != std::string::npos) return true;
    return false;
  }

  std::vector<ojson> replies;
};

}  // namespace importtest
