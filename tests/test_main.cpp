// The test programs' entry point: runs the tests, then stops the backend's worker pool before the
// process exits, so that its threads end while every library they used is still whole.
#include <gtest/gtest.h>

#include "core/async.hpp"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  qv::stop_workers();
  return rc;
}
