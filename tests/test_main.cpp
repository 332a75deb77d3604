// The test programs' entry point: makes a blocking helper called on the event loop throw (so such a
// call fails its test), runs the tests, then stops the backend's worker pool before the process
// exits, so that its threads end while every library they used is still whole.
#include <gtest/gtest.h>

#include "core/async.hpp"
#include "core/loop_check.hpp"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  qv::set_strict_loop_checks(true);
  int rc = RUN_ALL_TESTS();
  qv::stop_workers();
  return rc;
}
