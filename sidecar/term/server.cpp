#include "term/server.hpp"

namespace qv::term {

// The terminal data channel is not served yet: nothing listens.
void start() {}
uint16_t port() { return 0; }

}  // namespace qv::term
