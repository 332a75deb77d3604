// The settings namespace through the real backend: preferences, the tab layout, the account
// settings and the default WireGuard configuration with its sign-in rules.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/files.hpp"
#include "doubles/cloud_double.hpp"
#include "app/gui_prefs.hpp"
#include "harness/sidecar.hpp"

using namespace qvtest;

namespace {

const std::string WG = "[Interface]\nPrivateKey = c2V0dGluZ3Mtc2VjcmV0LWtleQ==\n\n[Peer]\nEndpoint = vpn.wg.invalid:51820\n";

std::string slurp(const fs::path& p) { return qv::read_file(p).value_or(""); }

ojson error_of(const ojson& reply) { return reply.contains("error") ? reply["error"] : ojson(nullptr); }

struct Env {
  CloudDouble cloud;
  TempDir home{"qvsettings-"};
  std::unique_ptr<Sidecar> sc;
  std::unique_ptr<Control> ctl;
  Env() { restart(); }
  void restart() {
    ctl.reset();
    sc.reset();
    SidecarOptions o;
    o.home = home.path();
    o.env["QUORVANE_API_BASE_URL"] = cloud.base_url();
    sc = std::make_unique<Sidecar>(o);
    ctl = std::make_unique<Control>(*sc);
  }
  void sign_in(const std::string& email, const std::string& password) {
    cloud.add_account({{"email", email}, {"password", password}, {"salt_bytes", 8}});
    ctl->result("auth.login", {{"email", email}, {"password", password}});
  }
  ojson err(const std::string& m, const ojson& p = ojson::object()) { return error_of(ctl->call(m, p)); }
};

TEST(Settings, GetOnAFreshMachine) {
  Env e;
  ojson r = e.ctl->result("settings.get");
  std::vector<std::string> keys;
  for (auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"prefs", "syncable", "local_only", "account", "wg_default_present",
                                            "sync_available"}));
  EXPECT_EQ(r["prefs"], qv::gui_prefs::defaults());
  EXPECT_EQ(r["syncable"], ojson::parse(R"({"appearance": ["cursor_blink", "cursor_style", "tag_colors", "theme"],
      "behavior": ["bell", "copy_on_select", "paste_on_right_click", "scrollback"],
      "connection": ["keepalive", "term", "wg_default_enabled", "wg_default_exclude"]})"));
  EXPECT_EQ(r["local_only"], ojson::parse(R"({"appearance": ["font_family", "font_size"]})"));
  EXPECT_EQ(r["account"], ojson::parse(R"({"synchronize_key": true, "agent_forwarding": true})"));
  EXPECT_EQ(r["wg_default_present"], false);
  EXPECT_EQ(r["sync_available"], false);
  // The configuration was created for the read, 0600.
  struct stat st{};
  ASSERT_EQ(::stat((e.sc->app_dir() / "config").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Account settings other than "yes" read false; an unreadable configuration gives null.
  std::ofstream(e.sc->app_dir() / "config") << "[Settings]\nsynchronize_key = no\nagent_forwarding = YES\n";
  EXPECT_EQ(e.ctl->result("settings.get")["account"],
            ojson::parse(R"({"synchronize_key": false, "agent_forwarding": false})"));
  std::ofstream(e.sc->app_dir() / "config") << "garbage outside any section\n";
  EXPECT_TRUE(e.ctl->result("settings.get")["account"].is_null());
}

TEST(Settings, PatchesAndReset) {
  Env e;
  for (const ojson& bad : {ojson::object(), ojson{{"prefs", ojson::array()}}, ojson{{"prefs", "x"}},
                           ojson::array({ojson{{"prefs", ojson::object()}}}), ojson(5)}) {
    ojson err = e.err("settings.set", bad);
    EXPECT_EQ(err["code"], -32602) << bad.dump();
    EXPECT_EQ(err["message"], "invalid_params") << bad.dump();
    EXPECT_FALSE(err.contains("data"));
  }
  EXPECT_FALSE(fs::exists(e.sc->app_dir() / "gui_prefs.json"));

  // An empty patch writes the sanitised current preferences.
  EXPECT_EQ(e.ctl->result("settings.set", {{"prefs", ojson::object()}})["prefs"], qv::gui_prefs::defaults());
  EXPECT_TRUE(fs::exists(e.sc->app_dir() / "gui_prefs.json"));

  ojson patch = {{"appearance", {{"font_size", 17}}}, {"connection", {{"wg_default_enabled", true}}}};
  ojson after = e.ctl->result("settings.set", {{"prefs", patch}})["prefs"];
  EXPECT_EQ(after["appearance"]["font_size"], 17);
  EXPECT_EQ(after["connection"]["wg_default_enabled"], true);
  EXPECT_EQ(after["appearance"]["theme"], qv::gui_prefs::defaults()["appearance"]["theme"]);
  EXPECT_EQ(e.ctl->result("settings.get")["prefs"], after);
  EXPECT_EQ(ojson::parse(slurp(e.sc->app_dir() / "gui_prefs.json")), after);

  EXPECT_EQ(e.ctl->result("settings.reset")["prefs"], qv::gui_prefs::defaults());
  EXPECT_EQ(ojson::parse(slurp(e.sc->app_dir() / "gui_prefs.json")), qv::gui_prefs::defaults());

  ojson unknown = e.err("settings.nope");
  EXPECT_EQ(unknown["code"], -32601);
}

TEST(Settings, TabLayoutRoundTrip) {
  Env e;
  ojson empty = e.ctl->result("settings.session_get")["session"];
  EXPECT_EQ(empty["tabs"], ojson::array());
  EXPECT_TRUE(empty["active"].is_null());
  for (const ojson& bad : {ojson::object(), ojson{{"session", "x"}}, ojson{{"session", ojson::array()}}}) {
    ojson err = e.err("settings.session_set", bad);
    EXPECT_EQ(err["code"], -32602) << bad.dump();
    EXPECT_EQ(err["message"], "invalid_params");
  }
  ojson tabs = ojson::array();
  for (int i = 0; i < 20; ++i)
    tabs.push_back({{"id", "t" + std::to_string(i)}, {"title", "Tab " + std::to_string(i)},
                    {"root", {{"type", "leaf"}, {"kind", "local"}}}});
  ojson stored = e.ctl->result("settings.session_set", {{"session", {{"tabs", tabs}, {"active", "t3"}}}})["session"];
  EXPECT_LE(stored["tabs"].size(), 16u);
  EXPECT_EQ(stored, qv::gui_prefs::sanitize_session({{"tabs", tabs}, {"active", "t3"}}));
  EXPECT_EQ(e.ctl->result("settings.session_get")["session"], stored);
  e.restart();
  EXPECT_EQ(e.ctl->result("settings.session_get")["session"], stored);
}

TEST(Settings, DefaultWireGuardConfiguration) {
  Env e;
  fs::path file = e.sc->app_dir() / "wg_default.enc";
  // Signed out: nothing to reveal is no error, storing is refused, clearing always answers the same.
  EXPECT_EQ(e.ctl->result("settings.reveal_wg_default"), ojson({{"config", ""}}));
  ojson err = e.err("settings.set_wg_default", {{"config", WG}});
  EXPECT_EQ(err["code"], -32050);
  EXPECT_EQ(err["message"], "not_authenticated");
  EXPECT_FALSE(fs::exists(file));
  ojson cleared = ojson::parse(R"({"ok": true, "wg_default_present": false})");
  EXPECT_EQ(e.ctl->result("settings.clear_wg_default"), cleared);
  EXPECT_EQ(e.ctl->result("settings.clear_wg_default"), cleared);

  e.sign_in("ana@x.io", "right-password");
  for (const ojson& bad : {ojson::object(), ojson{{"config", " \n\t "}}, ojson{{"config", 5}}}) {
    ojson er = e.err("settings.set_wg_default", bad);
    EXPECT_EQ(er["code"], -32602) << bad.dump();
    EXPECT_EQ(er["message"], "invalid_params");
  }
  // The check a host's own configuration gets, size limit included: nothing is stored.
  std::string loopback = WG;
  loopback.replace(loopback.find("vpn.wg.invalid"), 14, "127.0.0.1");
  const std::string refused[] = {std::string(5 * 1024 * 1024, 'x'), WG + "#" + std::string(65536, 'x'),
                                 "[Interface]\nPrivateKey = k\n", loopback,
                                 WG + "[Socks5]\nBindAddress = 0.0.0.0:1080\n"};
  for (const std::string& bad : refused) {
    ojson er = e.err("settings.set_wg_default", {{"config", bad}});
    EXPECT_EQ(er["code"], -32041) << bad.substr(0, 40);
    EXPECT_EQ(er["message"], "validation_error");
    EXPECT_EQ(er["data"], ojson({{"field", "config"}})) << bad.substr(0, 40);
    EXPECT_FALSE(fs::exists(file));
  }
  // An older, wider file is replaced with a 0600 one.
  std::ofstream(file) << "old";
  ::chmod(file.c_str(), 0644);
  EXPECT_EQ(e.ctl->result("settings.set_wg_default", {{"config", "\n  " + WG + "\n\n"}}),
            ojson::parse(R"({"ok": true, "wg_default_present": true})"));
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(e.sc->app_dir() / "wg_default.enc.tmp"));
  std::string sealed = slurp(file);
  EXPECT_EQ(sealed.find("c2V0dGluZ3Mtc2VjcmV0LWtleQ"), std::string::npos);
  EXPECT_EQ(sealed.find("Interface"), std::string::npos);
  EXPECT_EQ(e.ctl->result("settings.reveal_wg_default")["config"], WG.substr(0, WG.size() - 1));
  EXPECT_TRUE(e.ctl->result("settings.get")["wg_default_present"]);

  // Signed out: present, but revealing needs the cipher.
  e.ctl->result("auth.logout");
  EXPECT_TRUE(e.ctl->result("settings.get")["wg_default_present"]);
  err = e.err("settings.reveal_wg_default");
  EXPECT_EQ(err["code"], -32050);
  EXPECT_EQ(err["message"], "not_authenticated");

  // Another account cannot open it: an empty reveal, a warning, still present.
  e.sign_in("bia@x.io", "other-password");
  EXPECT_EQ(e.ctl->result("settings.reveal_wg_default")["config"], "");
  EXPECT_TRUE(e.ctl->result("settings.get")["wg_default_present"]);
  EXPECT_TRUE(wait_until([&] { return e.sc->stderr_text().find("wg_default indecifrável") != std::string::npos; },
                         std::chrono::seconds(5)));
  EXPECT_EQ(e.sc->stderr_text().find("c2V0dGluZ3Mtc2VjcmV0LWtleQ"), std::string::npos);

  EXPECT_EQ(e.ctl->result("settings.clear_wg_default"), cleared);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(e.ctl->result("settings.get")["wg_default_present"]);
}

TEST(Settings, ClearReportsAFailedRemoval) {
  Env e;
  fs::path file = e.sc->app_dir() / "wg_default.enc";
  // A folder in the file's place (with something in it) cannot be removed as a file.
  fs::create_directories(file / "inner");
  ojson r = e.ctl->result("settings.clear_wg_default");
  EXPECT_EQ(r["ok"], false);
  EXPECT_TRUE(fs::exists(file));
}

}  // namespace
