// The real backend program signed in against the cloud double (its vault open), with a control
// connection.
#pragma once
#include "doubles/cloud_double.hpp"
#include "inproc.hpp"

namespace qvtest {

struct SignedIn {
  CloudDouble cloud;
  std::unique_ptr<Sidecar> sc;
  std::unique_ptr<Control> ctl;
  SignedIn() {
    cloud.add_account({{"email", "ana@x.io"}, {"password", "right-password"}, {"salt_bytes", 8}});
    SidecarOptions o;
    o.env["QUORVANE_API_BASE_URL"] = cloud.base_url();
    sc = std::make_unique<Sidecar>(o);
    ctl = std::make_unique<Control>(*sc);
    ctl->result("auth.login", {{"email", "ana@x.io"}, {"password", "right-password"}});
  }
};

}  // namespace qvtest
