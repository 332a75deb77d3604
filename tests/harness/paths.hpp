#pragma once
// Where the tests find the tree they were built from and what the build made.
//
// The absolute folders are compiled into paths.cpp alone: a test source that spelt them out would
// differ from one checkout to the next, and the compiler cache could not hand a fresh clone its
// object from an earlier build.
#include <string>

namespace harness {

// The checkout's root folder (test data under tests/data, the doubles under tests/doubles).
const std::string& source_dir();

// The build folder (the desktop programs, store_writer).
const std::string& build_dir();

// The backend program of this build.
const std::string& sidecar_bin();

}  // namespace harness
