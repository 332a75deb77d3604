// The desktop program under a virtual display: the window and page, the backend's start and stop,
// the page bridge, the content-security policy and the update installed from the page.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "harness/paths.hpp"
#include "desktop.hpp"

using namespace qvdesk;

namespace {

const fs::path kBuild = harness::build_dir();

// An installed copy of the test build, with a backend of the test's choosing (or none).
struct Install {
  qvtest::TempDir tmp{"qv-desktop-"};
  fs::path dir = tmp.path() / "app";
  fs::path home = tmp.path() / "home";
  explicit Install(const std::string& backend_script = "", bool real_backend = false) {
    fs::create_directories(dir);
    fs::create_directories(home);
    fs::copy_file(kBuild / "quorvane-test", dir / "quorvane");
    fs::path sidecar = dir / "resources" / "sidecar" / "quorvane-sidecar";
    if (real_backend) {
      fs::create_directories(sidecar.parent_path());
      fs::copy_file(kBuild / "resources" / "sidecar" / "quorvane-sidecar", sidecar);
    } else if (!backend_script.empty()) {
      write_text(sidecar, "#!/bin/sh\n" + backend_script, true);
    }
  }
  std::map<std::string, std::string> env(const Display& d) const {
    auto e = d.env();
    e["HOME"] = home.string();
    e["XDG_DATA_HOME"] = (home / ".local/share").string();
    e["XDG_CACHE_HOME"] = (home / ".cache").string();
    e["XDG_CONFIG_HOME"] = (home / ".config").string();
    e["T"] = tmp.path().string();
    return e;
  }
  std::unique_ptr<Proc> start(const Display& d, const std::string& scenario,
                              std::vector<std::string> extra = {}) const {
    std::vector<std::string> argv{(dir / "quorvane").string(), "--test-start", "/index.html#" + scenario};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<Proc>(argv, env(d));
  }
};

// report: the last page report whose step is the given one, waiting up to 30 s.
nlohmann::json report(Proc& p, const std::string& step) {
  const std::string needle = "QV-TITLE QV:{\"step\":\"" + step + "\"";
  if (!p.wait_out(needle, 30s)) {
    ADD_FAILURE() << "no report " << step << "; output:\n" << p.out() << "\nerrors:\n" << p.err();
    return nullptr;
  }
  std::string last;
  std::istringstream in(p.out());
  for (std::string line; std::getline(in, line);)
    if (line.rfind(needle, 0) == 0) last = line.substr(std::string("QV-TITLE QV:").size());
  return nlohmann::json::parse(last);
}

// run_scenario: starts the installed program on a page scenario and waits for the report of step.
struct Run {
  std::unique_ptr<Proc> proc;
  nlohmann::json report;
};
Run run_scenario(const Install& inst, const Display& d, const std::string& scenario, const std::string& step) {
  Run run{inst.start(d, scenario), nullptr};
  run.report = report(*run.proc, step);
  return run;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// children_named: processes whose parent is pid and whose command name begins with name; zombies
// only when asked.
std::vector<pid_t> children_named(pid_t parent, const std::string& name, bool zombies = false) {
  std::vector<pid_t> out;
  for (auto& e : fs::directory_iterator("/proc")) {
    std::string n = e.path().filename();
    if (n.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = slurp(e.path() / "stat");
    auto l = stat.find('('), r = stat.rfind(')');
    if (l == std::string::npos || r == std::string::npos) continue;
    std::string comm = stat.substr(l + 1, r - l - 1);
    std::istringstream rest(stat.substr(r + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    if (ppid == parent && comm.rfind(name, 0) == 0 && (state == 'Z') == zombies) out.push_back(std::stoi(n));
  }
  return out;
}

}  // namespace

TEST(Desktop, WindowShowsTheEmbeddedPage) {
  Display d;
  qvtest::TempDir home{"qv-home-"};
  auto env = d.env();
  env["HOME"] = home.path().string();
  env["XDG_DATA_HOME"] = (home.path() / "data").string();
  env["XDG_CACHE_HOME"] = (home.path() / "cache").string();
  // The real program with the page it embeds.
  Proc p({(kBuild / "quorvane").string()}, env);
  const fs::path png = fs::path(harness::source_dir()) / "test-artifacts" / "desktop-window.png";
  fs::remove(png);
  // The page paints its dark background once loaded: poll screenshots until the window shows it.
  bool painted = qvtest::wait_until(
      [&] {
        if (!d.screenshot(png)) return false;
        // The window's area holds a drawn page: neither the empty screen nor a blank page.
        auto r = qvtest::run_program({"convert", png.string(), "-crop", "1200x750+0+0", "-format",
                                      "%[fx:standard_deviation] %[fx:mean]", "info:"},
                                     {});
        double sd = 0, mean = 0;
        std::istringstream(r.out) >> sd >> mean;
        return r.status == 0 && sd > 0.005 && mean > 0.02 && mean < 0.98;
      },
      40s);
  EXPECT_TRUE(painted) << "screenshot: " << png << "\n" << p.err();
  // The window's title and size come from the manifest.
  auto info = qvtest::run_program({"sh", "-c", "xwininfo -root -tree | grep '\"Quorvane\"'"}, d.env());
  EXPECT_NE(info.out.find("1200x750"), std::string::npos) << info.out;
}

// Where the page paints nothing of its own (as before it has loaded), the window shows the page's
// dark background, not a light default.
TEST(Desktop, WindowBackgroundIsThePagesDarkColour) {
  Display d;
  Install inst;
  auto proc = inst.start(d, "", {"--test-start", "/plain.html"});
  ASSERT_FALSE(report(*proc, "plain").is_null());
  const fs::path png = fs::path(harness::source_dir()) / "test-artifacts" / "desktop-plain-background.png";
  fs::remove(png);
  std::string colour;
  // Polled: the loaded page reaches the screen a moment after its title.
  qvtest::wait_until(
      [&] {
        if (!d.screenshot(png)) return false;
        auto r = qvtest::run_program({"convert", png.string(), "-crop", "1x1+600+375", "-format", "%[hex:u]", "info:"}, {});
        colour = r.out;
        return colour.rfind("1A1D21", 0) == 0;
      },
      20s);
  EXPECT_EQ(colour.substr(0, 6), "1A1D21") << "screenshot: " << png;
}

TEST(Desktop, SidecarInfoNullBeforeTheReadyLineThenTheRecordAndTheEvent) {
  Display d;
  // A stand-in backend that prints its ready line only once the test allows it.
  Install inst("while [ ! -e \"$T/go\" ]; do sleep 0.05; done\n"
               "echo '{\"port\": 70000, \"token\": \"tok\"}'\nexec sleep 600\n");
  auto p = inst.start(d, "info");
  auto before = report(*p, "before");
  EXPECT_TRUE(before["info"].is_null()) << before;
  write_text(inst.tmp.path() / "go", "");
  auto after = report(*p, "after");
  EXPECT_EQ(after["event"], nlohmann::json::parse(R"({"port":4464,"token":"tok"})"));
  EXPECT_EQ(after["afterText"], R"({"port":4464,"token":"tok"})");  // port before token
}

// The program's script asks for the backend's record as each document starts and hands the answer
// to the page once.
TEST(Desktop, DocumentStartAnswerIsTheRecordHandedOverOnce) {
  Display d;
  Install inst("echo '{\"port\": 70000, \"token\": \"tok\"}'\nexec sleep 600\n");
  auto [p, r] = run_scenario(inst, d, "startinfo", "startinfo");
  ASSERT_TRUE(r.is_object());
  EXPECT_TRUE(r["info"].is_object()) << r;
  EXPECT_EQ(r["first"], (nlohmann::json{{"ok", true}, {"value", r["info"]}}));
  EXPECT_TRUE(r["again"].is_null()) << r;
}

TEST(Desktop, BadReadyLineLeavesSidecarInfoNull) {
  Display d;
  for (std::string line : {"not json", "{\\\"port\\\": 1} trailing"}) {
    SCOPED_TRACE(line);
    Install inst("printf '%s\\n' \"" + line + "\"\nexec sleep 600\n");
    auto [p, r] = run_scenario(inst, d, "perm", "perm");
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r["out"][4], nlohmann::json::parse(R"({"ok":true,"value":null})"));
  }
}

TEST(Desktop, MissingBackendIsReportedAndTheWindowStillOpens) {
  Display d;
  Install inst;  // no backend program at all
  auto [p, r] = run_scenario(inst, d, "perm", "perm");
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r["out"][3], nlohmann::json::parse(R"({"ok":true,"value":"0.5.53"})"));
  EXPECT_EQ(r["out"][4]["value"], nullptr);
  EXPECT_EQ(p->err().rfind("Falha ao iniciar o sidecar: ", 0), 0u) << p->err();
}

TEST(Desktop, CommandsOutsideThePermissionSetAreRefused) {
  Display d;
  Install inst("", true);
  auto [p, r] = run_scenario(inst, d, "perm", "perm");
  ASSERT_TRUE(r.is_object());
  auto out = r["out"];
  EXPECT_EQ(out[0], nlohmann::json::parse(R"({"ok":false,"error":"plugin:window|set_title not allowed"})"));
  EXPECT_EQ(out[1], nlohmann::json::parse(R"({"ok":false,"error":"plugin:process|exit not allowed"})"));
  EXPECT_EQ(out[2], nlohmann::json::parse(R"({"ok":false,"error":"plugin:fs|read_file not allowed"})"));
  EXPECT_EQ(out[3]["value"], "0.5.53");
  EXPECT_EQ(out[5], nlohmann::json::parse(R"({"ok":false,"error":"apenas https"})"));
  EXPECT_EQ(out[6], nlohmann::json::parse(R"({"ok":false,"error":"apenas https"})"));
  EXPECT_EQ(out[7], nlohmann::json::parse(
                        R"({"ok":false,"error":"url not allowed by the opener's scope: file:///etc/passwd"})"));
  EXPECT_EQ(out[8], nlohmann::json::parse(R"({"ok":false,"error":"no_such_command not allowed"})"));
}

TEST(Desktop, PageReachesTheBackendOnlyOnLoopbackUnderThePolicy) {
  Display d;
  Install inst("", true);
  // A listener on another address: the page must not reach it.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(0x7f000002);  // 127.0.0.2
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(s, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  auto [p, r] = run_scenario(inst, d, "ws:" + std::to_string(port), "ws");
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r["control"], "message");
  EXPECT_EQ(nlohmann::json::parse(r["data"].get<std::string>())["event"], "connected");
  EXPECT_NE(r["other"], "open");
  EXPECT_NE(r["other"], "message");
  EXPECT_EQ(r["fetched"], "refused");
  EXPECT_GE(r["violations"].get<int>(), 1);
  // Nothing connected to the other address.
  ::fcntl(s, F_SETFL, O_NONBLOCK);
  EXPECT_LT(::accept(s, nullptr, nullptr), 0);
  ::close(s);
}

TEST(Desktop, PageIsServedWithTypePolicyAndFallback) {
  Display d;
  Install inst;
  auto [p, r] = run_scenario(inst, d, "serve", "serve");
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r["css"]["type"], "text/css;charset=utf-8");
  EXPECT_EQ(r["js"]["type"], "text/javascript;charset=utf-8");
  EXPECT_EQ(r["css"]["nosniff"], "nosniff");
  const std::string csp = r["js"]["csp"];
  EXPECT_EQ(csp.rfind("default-src 'self'; connect-src 'self' ipc: http://ipc.localhost ws://127.0.0.1:* ", 0), 0u);
  EXPECT_NE(csp.find("script-src 'self' 'sha256-"), std::string::npos);
  EXPECT_EQ(r["unknown"]["status"], 200);
  EXPECT_TRUE(r["unknown"]["isIndex"]);
  EXPECT_EQ(r["unknown"]["type"], "text/html;charset=utf-8");
  EXPECT_EQ(r["styled"], "rgb(200, 30, 120)");  // the stylesheet applied
}

TEST(Desktop, WebStoragePersistsInTheIdentifiersDataFolder) {
  Display d;
  Install inst;
  for (const char* expected : {"null", "\"kept\""}) {
    auto [p, r] = run_scenario(inst, d, "storage", "storage");
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r["before"].dump(), expected);
    EXPECT_TRUE(p->wait_exit(20s));
  }
  EXPECT_TRUE(fs::is_directory(inst.home / ".local/share" / "com.quorvane.app"));
}

TEST(Desktop, NavigationAwayFromThePageIsBlocked) {
  Display d;
  Install inst;
  auto [p, r] = run_scenario(inst, d, "nav", "nav");
  ASSERT_TRUE(r.is_object());
  EXPECT_TRUE(r["stayed"]) << r;
}

TEST(Desktop, CloseRequestCanBeCancelledAndClosingStopsTheBackend) {
  Display d;
  Install inst("", true);
  auto p = inst.start(d, "close");
  // The backend runs as the program's child.
  std::vector<pid_t> backend;
  ASSERT_TRUE(qvtest::wait_until([&] { return !(backend = children_named(p->pid(), "quorvane-sid")).empty(); }, 20s));
  auto r = report(*p, "close");
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r["requests"], 1);  // the first close request was cancelled by the page
  // The page then destroys the window: the program ends and its backend with it.
  auto st = p->wait_exit(30s);
  ASSERT_TRUE(st) << p->err();
  EXPECT_EQ(*st, 0);
  for (pid_t b : backend) EXPECT_FALSE(alive(b)) << "backend " << b << " still runs";
}

TEST(Desktop, BackendThatDiesIsReaped) {
  Display d;
  // A backend that ends on its own once the test allows it.
  Install inst("echo '{\"port\": 1, \"token\": \"t\"}'\n"
               "while [ ! -e \"$T/die\" ]; do sleep 0.05; done\nexit 3\n");
  auto p = inst.start(d, "info");
  std::vector<pid_t> backend;
  ASSERT_TRUE(qvtest::wait_until([&] { return !(backend = children_named(p->pid(), "quorvane-sid")).empty(); }, 20s));
  write_text(inst.tmp.path() / "die", "");
  // Gone for good: no zombie of it under the program, which keeps running.
  EXPECT_TRUE(qvtest::wait_until(
      [&] {
        return children_named(p->pid(), "quorvane-sid").empty() && children_named(p->pid(), "quorvane-sid", true).empty();
      },
      10s))
      << "zombies: " << children_named(p->pid(), "quorvane-sid", true).size();
  EXPECT_FALSE(p->wait_exit(1s)) << "the program ended with its backend";
}

TEST(Desktop, UpdateFromThePageInstallsAndRestartsIntoTheNewVersion) {
  Display d;
  // The old backend records that it was asked to stop.
  Install inst("trap 'echo stopped > \"$T/old-backend-stopped\"; exit 0' TERM\n"
               "echo '{\"port\": 1, \"token\": \"old\"}'\n"
               "while :; do sleep 0.05; done\n");
  Keys keys = make_keys(inst.tmp.path(), "update");
  // The new version: a program that records its start and whether the old backend had stopped.
  fs::path stage = inst.tmp.path() / "stage";
  write_text(stage / "quorvane",
             "#!/bin/sh\n"
             "if [ -e \"$T/old-backend-stopped\" ]; then s=yes; else s=no; fi\n"
             "echo \"0.5.54 started; old backend stopped: $s\" > \"$T/new-version\"\n",
             true);
  write_text(stage / "resources" / "sidecar" / "quorvane-sidecar", "#!/bin/sh\necho new\n", true);
  fs::path archive = inst.tmp.path() / "quorvane.tar.gz";
  ASSERT_EQ(sh("tar -czf '" + archive.string() + "' -C '" + stage.string() + "' quorvane resources"), 0);
  UpdateServer server(inst.tmp.path());
  server.set({{"version", "0.5.54"},
              {"notes", "Novidades"},
              {"pub_date", "2026-12-01T00:00:00Z"},
              {"url", server.base() + "/download/quorvane.tar.gz"},
              {"signature", qv::base64_encode(sign(keys, archive))}},
             {{"/download/quorvane.tar.gz", archive.string()}});

  auto p = inst.start(d, "update:restart",
                      {"--test-update-host", server.base(), "--test-update-pubkey", keys.pub_b64()});
  auto found = report(*p, "update-found");
  ASSERT_TRUE(found.is_object());
  EXPECT_EQ(found["check"]["value"]["version"], "0.5.54");
  EXPECT_EQ(found["check"]["value"]["currentVersion"], "0.5.53");
  EXPECT_EQ(found["check"]["value"]["body"], "Novidades");
  EXPECT_EQ(found["rawVersion"], "0.5.54");
  // The page restarts the program as soon as the install succeeded; the new version records its start.
  // The new version writes its line after creating the file: wait for the whole line.
  auto started_line = [&] {
    if (!fs::exists(inst.tmp.path() / "new-version")) return false;
    std::string s = slurp(inst.tmp.path() / "new-version");
    return !s.empty() && s.back() == '\n';
  };
  ASSERT_TRUE(qvtest::wait_until(started_line, 30s))
      << p->out() << p->err();
  EXPECT_EQ(slurp(inst.tmp.path() / "new-version"), "0.5.54 started; old backend stopped: yes\n");
  EXPECT_EQ(slurp(inst.dir / "resources" / "sidecar" / "quorvane-sidecar"), "#!/bin/sh\necho new\n");
  EXPECT_TRUE(p->wait_exit(20s));
}

TEST(Desktop, UpdateDownloadedTwiceThenInstalledLeavesNoDownloadBehind) {
  Display d;
  Install inst;
  Keys keys = make_keys(inst.tmp.path(), "update");
  fs::path stage = inst.tmp.path() / "stage";
  write_text(stage / "quorvane", "#!/bin/sh\n", true);
  fs::path archive = inst.tmp.path() / "quorvane.tar.gz";
  ASSERT_EQ(sh("tar -czf '" + archive.string() + "' -C '" + stage.string() + "' quorvane"), 0);
  UpdateServer server(inst.tmp.path());
  server.set({{"version", "0.5.54"},
              {"url", server.base() + "/download/quorvane.tar.gz"},
              {"signature", qv::base64_encode(sign(keys, archive))}},
             {{"/download/quorvane.tar.gz", archive.string()}});
  auto p = inst.start(d, "update:twice", {"--test-update-host", server.base(), "--test-update-pubkey", keys.pub_b64()});
  auto done = report(*p, "update");
  ASSERT_TRUE(done.is_object());
  EXPECT_TRUE(done["install"]["ok"]) << done;
  EXPECT_EQ(slurp(inst.dir / "quorvane"), "#!/bin/sh\n");
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(inst.dir)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"quorvane"});  // neither download's folder is left
}

TEST(Desktop, UpdateWithABadSignatureIsNotInstalledFromThePage) {
  Display d;
  Install inst;
  Keys keys = make_keys(inst.tmp.path(), "update");
  Keys other = make_keys(inst.tmp.path(), "other");
  fs::path stage = inst.tmp.path() / "stage";
  write_text(stage / "quorvane", "#!/bin/sh\ntouch \"$T/ran\"\n", true);
  fs::path archive = inst.tmp.path() / "quorvane.tar.gz";
  ASSERT_EQ(sh("tar -czf '" + archive.string() + "' -C '" + stage.string() + "' quorvane"), 0);
  UpdateServer server(inst.tmp.path());
  server.set({{"version", "0.5.54"},
              {"url", server.base() + "/download/quorvane.tar.gz"},
              {"signature", qv::base64_encode(sign(other, archive))}},
             {{"/download/quorvane.tar.gz", archive.string()}});
  const std::string before = slurp(inst.dir / "quorvane");
  auto p = inst.start(d, "update:restart",
                      {"--test-update-host", server.base(), "--test-update-pubkey", keys.pub_b64()});
  auto done = report(*p, "update");
  ASSERT_TRUE(done.is_object());
  EXPECT_FALSE(done["install"]["ok"]);
  EXPECT_EQ(slurp(inst.dir / "quorvane"), before);
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(inst.dir)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"quorvane"});
  EXPECT_FALSE(fs::exists(inst.tmp.path() / "ran"));
}
