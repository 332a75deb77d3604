// The registry of open terminal sessions.
#pragma once
#include "core/async.hpp"

namespace qv::term {

// teardown_all: tears every open terminal session down (at shutdown).
awaitable<void> teardown_all();

}  // namespace qv::term
