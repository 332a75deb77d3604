// The in-process backend shared by every terminal test of this binary.
#include "harness/inproc.hpp"

namespace {
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new qvtest::inproc::Backend);
}
