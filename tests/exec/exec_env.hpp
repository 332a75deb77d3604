// The multi-host runner's test environment: the backend signed in at the cloud double, hosts
// created through vault.*, and a test sshd whose host key the backend trusts.
#pragma once
#include <gtest/gtest.h>

#include <fstream>

#include "doubles/cloud_double.hpp"
#include "harness/sidecar.hpp"
#include "harness/sshd.hpp"
#include "term/hostkeys.hpp"

namespace exectest {

using ojson = nlohmann::ordered_json;

class ExecEnv {
 public:
  ExecEnv() {
    cloud_ = std::make_unique<qvtest::CloudDouble>();
    cloud_->add_account({{"email", EMAIL}, {"password", PASSWORD}, {"salt_bytes", 8}});
    qvtest::SidecarOptions o;
    o.env["QUORVANE_API_BASE_URL"] = cloud_->base_url();
    sc_ = std::make_unique<qvtest::Sidecar>(o);
    ctl_ = std::make_unique<qvtest::Control>(*sc_);
    ojson r = ctl_->call("auth.login", {{"email", EMAIL}, {"password", PASSWORD}});
    if (!r.contains("result")) throw std::runtime_error("sign-in failed: " + r.dump());
  }

  qvtest::Control& ctl() { return *ctl_; }
  qvtest::Sidecar& sidecar() { return *sc_; }

  // ok: the result of a call that must succeed.
  ojson ok(const std::string& method, const ojson& params) {
    ojson r = ctl_->call(method, params);
    EXPECT_TRUE(r.contains("result")) << method << ": " << r.dump();
    return r.value("result", ojson());
  }
  // error: the error object of a call that must fail.
  ojson error(const std::string& method, const ojson& params) {
    ojson r = ctl_->call(method, params);
    EXPECT_TRUE(r.contains("error")) << method << ": " << r.dump();
    return r.value("error", ojson());
  }

  // trust: the backend's known-hosts file holds sshd's key under 127.0.0.1 and its port.
  void trust(const qvtest::Sshd& d) {
    auto path = sc_->app_dir() / "known_hosts";
    qv::term::KnownHosts kh = qv::term::KnownHosts::load(path);
    kh.add(qv::term::host_spec("127.0.0.1", d.port()), d.host_key_type(), d.host_key_blob());
    std::ofstream(path) << kh.serialize();
  }
  std::string known_hosts_text() const {
    std::ifstream in(sc_->app_dir() / "known_hosts");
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
  std::unique_ptr<qvtest::CloudDouble> cloud_;
  std::unique_ptr<qvtest::Sidecar> sc_;
  std::unique_ptr<qvtest::Control> ctl_;
};

}  // namespace exectest
