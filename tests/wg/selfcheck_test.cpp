// The backend's --selfcheck-wg switch with the wireproxy stand-in on the search path.
#include <gtest/gtest.h>

#include "harness/paths.hpp"
#include "wg_env.hpp"

using namespace wgtest;

TEST(SelfCheckWg, Statuses) {
  TempDir home("qvwghome-");
  TempDir empty("qvwgempty-");
  FakeWireproxy ok;
  FakeWireproxy broken("version-fail");
  struct Case {
    std::string name, path;
    int status;
    std::string line;
  };
  const Case cases[] = {
      {"found", ok.path_env(), 0,
       "wg-selfcheck OK: " + (ok.bin() / "wireproxy").string() + " (wireproxy, version v1.1.2 (quorvane test stand-in))\n"},
      {"--version fails", broken.path_env(), 2, "wg-selfcheck FAIL: wireproxy --version saiu com 1\n"},
      {"not found", empty.path().string(), 3, "wg-selfcheck SKIP: wireproxy não está no bundle\n"},
  };
  for (const auto& c : cases) {
    auto r = run_program({harness::sidecar_bin(), "--selfcheck-wg"}, {{"HOME", home.path().string()}, {"PATH", c.path}});
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.out, c.line) << c.name;
  }
  // No service started: nothing was written to the app folder.
  EXPECT_FALSE(fs::exists(home.path() / ".quorvane" / "logs"));
}
