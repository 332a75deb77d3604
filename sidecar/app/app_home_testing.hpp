// AppHome: a test fixture that points HOME at a fresh temporary folder before the code under test
// resolves app_dir(). app_dir() resolves the home folder once per process: ours() tells whether this
// fixture's folder is the one in force (ctest runs each test in a process of its own).
#pragma once
#include <cstdlib>

#include "app/appenv.hpp"
#include "harness/sidecar.hpp"

namespace qv {

struct AppHome {
  qvtest::TempDir home;
  AppHome() { ::setenv("HOME", home.path().c_str(), 1); }
  bool ours() const { return app_dir() == home.path() / ".quorvane"; }
};

}  // namespace qv
