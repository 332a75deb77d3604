// A failure as the logs show it.
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/exceptions.hpp"
#include "core/logging.hpp"

namespace qv {
namespace {

// Each failure is caught as std::exception, so the expected names show that trace reports the type
// actually thrown.
TEST(Logging, TraceNamesTheFailuresTypeAndText) {
  struct Case {
    std::exception_ptr failure;
    const char* want;
  };
  // An empty text still leaves the colon and space, and a type of this program keeps its
  // namespace.
  const Case cases[] = {
      {std::make_exception_ptr(std::runtime_error("boom")), "std::runtime_error: boom"},
      {std::make_exception_ptr(std::invalid_argument("")), "std::invalid_argument: "},
      {std::make_exception_ptr(ApiError("{\"detail\": \"x\"}")), "qv::ApiError: {\"detail\": \"x\"}"},
  };
  for (const Case& c : cases) {
    try {
      std::rethrow_exception(c.failure);
    } catch (const std::exception& e) {
      EXPECT_EQ(log::trace(e), c.want);
    }
  }
}

}  // namespace
}  // namespace qv
