// The multi-host runner's test environment: the backend signed in at the cloud double, hosts
// created through vault.*, and a test sshd whose host key the backend trusts.
#pragma once
#include <gtest/gtest.h>

#include <fstream>

#include "harness/signed_in.hpp"
#include "harness/sshd.hpp"
#include "term/ssh/hostkeys.hpp"

namespace exectest {

using ojson = nlohmann::ordered_json;

class ExecEnv {
 public:
  // The background syncs that follow each vault change fail at once: a pull running between the
  // test's changes and its checks may put stored records in another order (sync has tests of its own).
  ExecEnv() : b_(EMAIL, PASSWORD) { b_.cloud.refuse("/api/v3/terminal/bulk/", 503); }

  qvtest::Control& ctl() { return *b_.ctl; }
  qvtest::Sidecar& sidecar() { return *b_.sc; }

  // ok: the result of a call that must succeed.
  ojson ok(const std::string& method, const ojson& params) {
    ojson r = b_.ctl->call(method, params);
    EXPECT_TRUE(r.contains("result")) << method << ": " << r.dump();
    return r.value("result", ojson());
  }
  // error: the error object of a call that must fail.
  ojson error(const std::string& method, const ojson& params) {
    ojson r = b_.ctl->call(method, params);
    EXPECT_TRUE(r.contains("error")) << method << ": " << r.dump();
    return r.value("error", ojson());
  }

  // trust: the backend's known-hosts file holds sshd's key under 127.0.0.1 and its port.
  void trust(const qvtest::Sshd& d) {
    auto path = b_.sc->app_dir() / "known_hosts";
    qv::term::KnownHosts kh = qv::term::KnownHosts::load(path);
    kh.add(qv::term::host_spec("127.0.0.1", d.port()), d.host_key_type(), d.host_key_blob());
    std::ofstream(path) << kh.serialize();
  }
  std::string known_hosts_text() const {
    std::ifstream in(b_.sc->app_dir() / "known_hosts");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // host: a host reaching sshd with its test user and password (changes on top).
  ojson host(const qvtest::Sshd& d, const std::string& label, ojson extra = ojson::object()) {
    ojson p = {{"label", label}, {"address", "127.0.0.1"}, {"port", d.port()},
               {"identity", {{"username", d.user()}, {"password", d.password()}}}};
    for (auto& [k, v] : extra.items()) p[k] = v;
    return ok("vault.create_host", p);
  }

  // wait_done: polls exec.status until the job is done; the last status.
  ojson wait_done(const std::string& job_id, std::chrono::seconds limit = std::chrono::seconds(90)) {
    ojson st;
    qvtest::wait_until(
        [&] {
          st = ok("exec.status", {{"job_id", job_id}});
          return st.value("done", false);
        },
        limit);
    return st;
  }

  static constexpr const char* EMAIL = "exec-tester@example.com";
  static constexpr const char* PASSWORD = "exec test password";

 private:
  qvtest::SignedIn b_;
};

}  // namespace exectest
