#include "harness/inproc.hpp"

// Every test of this binary talks to one in-process backend.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new qvtest::inproc::Backend);
