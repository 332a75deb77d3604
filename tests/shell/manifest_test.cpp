// The compiled-in manifest: policy, permission set, opener scope and the updater's request path.
#include <gtest/gtest.h>

#include "manifest.hpp"
#include "updater.hpp"

using namespace qvshell;

// The compiled-in manifest, and the checks that work from it, are held against fixed values. Each
// test that needs a manifest builds its own, so the tests share nothing and may run in any order.
// The version appears both here and in the update path below, so a release has to change the two
// together.
TEST(Manifest, IdentityWindowAndPolicy) {
  Manifest m;
  std::string err;
  ASSERT_TRUE(build_manifest_on_startup_thread(m, err)) << err;
  EXPECT_EQ(m.version, "0.5.53");
  EXPECT_EQ(m.identifier, "com.quorvane.app");
  EXPECT_EQ(m.window.label, "main");
  EXPECT_EQ(m.window.width, 1200);
  EXPECT_EQ(m.window.height, 750);
  EXPECT_EQ(m.window.min_width, 800);
  EXPECT_EQ(m.window.min_height, 500);
  // The length, the beginning and one inner piece pin the policy without repeating it; an edit
  // that changes its length fails here even when the other two still match.
  EXPECT_EQ(m.csp.size(), 226u);
  EXPECT_EQ(m.csp.rfind("default-src 'self'; connect-src 'self' ", 0), 0u);
  EXPECT_NE(m.csp.find("ws://127.0.0.1:* ws://localhost:*;"), std::string::npos);
  std::string served = csp_with_script_hash(m.csp, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
  // The script directive has to come last, with the hash inside its own single quotes.
  EXPECT_TRUE(served.ends_with("; script-src 'self' 'sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA='"))
      << served;
}

TEST(Manifest, PermissionSet) {
  Manifest m = build_manifest();
  // Permission goes by the full command and not by plugin: process restart passes while process
  // exit does not. An empty name is refused too.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"get_sidecar_info", true},
      {"open_external", true},
      {"plugin:app|version", true},
      {"plugin:event|listen", true},
      {"plugin:window|close", true},
      {"plugin:window|destroy", true},
      {"plugin:window|inner_size", true},
      {"plugin:opener|open_url", true},
      {"plugin:process|restart", true},
      {"plugin:updater|check", true},
      {"plugin:updater|download_and_install", true},
      {"plugin:window|set_title", false},  // no window setters
      {"plugin:window|set_size", false},
      {"plugin:process|exit", false},      // restart only
      {"plugin:fs|read_file", false},
      {"plugin:shell|execute", false},
      {"plugin:clipboard-manager|read_text", false},
      {"plugin:http|fetch", false},
      {"", false},
  };
  for (auto& [cmd, allowed] : cases) EXPECT_EQ(command_allowed(m, cmd), allowed) << cmd;
}

TEST(Manifest, OpenerScope) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://quorvane.app/docs", true}, {"http://example.com", true}, {"mailto:a@b.c", true},
      {"tel:+5511999999999", true},        {"file:///etc/passwd", false}, {"javascript:alert(1)", false},
      {"ftp://example.com", false},        {"https://", false},
  };
  for (auto& [url, ok] : cases) EXPECT_EQ(url_in_opener_scope(url), ok) << url;
}

TEST(Manifest, UpdaterRequestPath) {
  Manifest m = build_manifest();
  std::string url = update_url(m.update_endpoint, "linux", "x86_64", m.version);
  auto pos = url.find("/api/update/");
  // Only the part from this path on is compared, so the endpoint's host is left open. The ASSERT
  // guards substr, which throws when given npos.
  ASSERT_NE(pos, std::string::npos);
  EXPECT_EQ(url.substr(pos), "/api/update/linux/x86_64/0.5.53");
}
