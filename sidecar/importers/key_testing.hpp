// Test helper shared by the key-file tests: the code a key-file operation fails with.
#pragma once
#include <functional>
#include <string>

#include "importers/ppk.hpp"

namespace qv::importers::testing {

// ppk_code: the PpkError code f throws, "ok" when it returns.
inline std::string ppk_code(const std::function<void()>& f) {
  try {
    f();
  } catch (const PpkError& e) {
    return e.code;
  }
  return "ok";
}

}  // namespace qv::importers::testing
