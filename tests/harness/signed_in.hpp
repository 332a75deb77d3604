// SignedIn: the real backend program signed in at the cloud double (its vault open), with a control
// connection. The account is created at the double before the sign-in; a failed sign-in throws.
#pragma once
#include <memory>
#include <stdexcept>
#include <string>

#include "doubles/cloud_double.hpp"
#include "harness/sidecar.hpp"

namespace qvtest {

struct SignedIn {
  CloudDouble cloud;
  std::unique_ptr<Sidecar> sc;
  std::unique_ptr<Control> ctl;

  explicit SignedIn(const std::string& email = "ana@x.io", const std::string& password = "right-password",
                    SidecarOptions o = {}) {
    cloud.add_account({{"email", email}, {"password", password}, {"salt_bytes", 8}});
    o.env["QUORVANE_API_BASE_URL"] = cloud.base_url();
    sc = std::make_unique<Sidecar>(o);
    ctl = std::make_unique<Control>(*sc);
    ojson r = ctl->call("auth.login", {{"email", email}, {"password", password}});
    if (!r.contains("result")) throw std::runtime_error("sign-in failed: " + r.dump());
  }
};

}  // namespace qvtest
