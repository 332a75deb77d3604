#include "egress.hpp"

namespace qv {

void egress_read_env() {}

}  // namespace qv
