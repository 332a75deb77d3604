#include "term/registry.hpp"

namespace qv::term {

// No terminal session can be open yet: there is nothing to tear down.
awaitable<void> teardown_all() { co_return; }

}  // namespace qv::term
