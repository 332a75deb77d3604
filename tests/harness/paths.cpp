/*
 * Returns compile-time paths as function-local strings, built on first call, so other static
 * initialisers can use them.
 */
#include "harness/paths.hpp"

namespace harness {

const std::string& source_dir() {
  static const std::string dir = QV_SOURCE_DIR;
  return dir;
}

const std::string& build_dir() {
  static const std::string dir = QV_BUILD_DIR;
  return dir;
}

const std::string& sidecar_bin() {
  static const std::string bin = QV_SIDECAR_BIN;
  return bin;
}

}  // namespace harness
