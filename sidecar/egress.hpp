// The outbound network guard: which destinations the backend may reach with user secrets.
#pragma once

namespace qv {

// egress_read_env: reads QUORVANE_DEV_ALLOW_HTTP once, at process start.
void egress_read_env();

}  // namespace qv
