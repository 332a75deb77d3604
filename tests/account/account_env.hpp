// Shared pieces of the account tests: a backend pointed at the cloud double, and a private
// Secret Service (gnome-keyring on its own D-Bus session).
#pragma once
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>

#include "core/files.hpp"
#include "core/spawn.hpp"
#include "doubles/cloud_double.hpp"
#include "harness/sidecar.hpp"

namespace qvtest {

// Backend: one backend process with its control connection.
struct Backend {
  std::unique_ptr<Sidecar> sc;
  std::unique_ptr<Control> ctl;

  Backend(const fs::path& home, const std::string& base_url, std::map<std::string, std::string> env = {}) {
    SidecarOptions o;
    o.home = home;
    o.env = std::move(env);
    o.env["QUORVANE_API_BASE_URL"] = base_url;
    sc = std::make_unique<Sidecar>(o);
    ctl = std::make_unique<Control>(*sc);
  }
  ojson call(const std::string& method, const ojson& params = ojson::object()) { return ctl->call(method, params); }
  ojson result(const std::string& method, const ojson& params = ojson::object()) {
    return ctl->result(method, params);
  }
};

// slurp: the whole file, "" when it cannot be read.
inline std::string slurp(const fs::path& p) { return qv::read_file(p).value_or(""); }

// error_of: the error member of a reply, or null.
inline ojson error_of(const ojson& reply) { return reply.contains("error") ? reply["error"] : ojson(nullptr); }

inline std::string closed_port_url() { return "http://127.0.0.1:" + std::to_string(free_port()) + "/api/"; }

// Keyring: a D-Bus session of its own with gnome-keyring's Secret Service, in one of two states:
// Unlocked (started with a password, its default collection unlocked) or Bare (nothing started: the
// bus starts the keyring daemon on the first call, and it has no collection but the session's, as
// under a private bus that nobody set a keyring up on).
class Keyring {
 public:
  enum class State { Unlocked, Bare };
  explicit Keyring(State state = State::Unlocked) : dir_("qvkeyring-") {
    fs::create_directories(dir_.path() / "run");
    ::chmod((dir_.path() / "run").c_str(), 0700);
    fs::path addr = dir_.path() / "address";
    qv::SpawnOptions so;
    std::string then = state == State::Unlocked
                           ? "printf keyring-test | exec gnome-keyring-daemon --foreground --unlock --components=secrets"
                           : "exec sleep 600";
    so.argv = {"dbus-run-session", "--", "bash", "-c",
               "echo \"$DBUS_SESSION_BUS_ADDRESS\" > '" + addr.string() + "'; " + then};
    so.env_add = {{"HOME", dir_.path().string()}, {"XDG_RUNTIME_DIR", (dir_.path() / "run").string()},
                  {"XDG_DATA_HOME", (dir_.path() / "data").string()}};
    so.capture_stdout = true;
    so.capture_stderr = true;
    child_ = std::make_unique<qv::Child>(qv::spawn(so));
    const std::string wanted = state == State::Unlocked ? "boolean true" : "boolean false";
    bool up = wait_until(
        [&] {
          std::string a = slurp(addr);
          if (a.empty() || a.back() != '\n') return false;
          address_ = a.substr(0, a.size() - 1);
          auto r = run_program({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                                "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"},
                               {{"DBUS_SESSION_BUS_ADDRESS", address_}});
          return r.status == 0 && r.out.find(wanted) != std::string::npos;
        },
        std::chrono::seconds(20));
    if (!up) throw std::runtime_error("the keyring's bus did not come up");
  }
  ~Keyring() {
    ::kill(-child_->pid(), SIGTERM);
    child_->stop(2000, 2000);
  }
  // lock: locks the default collection, "login" (as a desktop does on a screen lock or after a time-out).
  void lock() const {
    auto r = run_program({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                          "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                          "array:objpath:/org/freedesktop/secrets/collection/login"},
                         {{"DBUS_SESSION_BUS_ADDRESS", address_}});
    if (r.status != 0) throw std::runtime_error("could not lock the keyring: " + r.out);
  }
  const std::string& address() const { return address_; }
  // lookup: the stored text of a slot of the app's service, "" when none.
  std::string lookup(const std::string& slot) const {
    auto r = run_program({"secret-tool", "lookup", "service", "quorvane-app", "username", slot},
                         {{"DBUS_SESSION_BUS_ADDRESS", address_}});
    return r.out;
  }

 private:
  TempDir dir_;
  std::unique_ptr<qv::Child> child_;
  std::string address_;
};

}  // namespace qvtest
