// The page's errors of the vault writer's refusals: what each raiser throws reaches the page as the
// same code, text and data, and a failure of no typed kind gets none.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "rpc/page_errors.hpp"
#include "vault/rules.hpp"

namespace {

using qv::ojson;
namespace vw = qv::vault_writer;

// page_of: the page's error dict of the failure fn throws ("none" when page_error has none for it,
// "" when fn returns).
std::string page_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    auto page = qv::rpc::page_error(std::current_exception());
    return page ? page->to_dict().dump() : "none";
  }
  return "";
}

TEST(PageErrors, VaultWriterRefusals) {
  struct Case {
    std::function<void()> raise;
    const char* page;
  };
  for (const auto& c : std::vector<Case>{
           {[] { vw::raise_validation("parent_group", "cycle"); },
            R"({"code":-32041,"message":"validation_error","data":{"field":"parent_group","reason":"cycle"}})"},
           {[] { vw::raise_validation("address"); },
            R"({"code":-32041,"message":"validation_error","data":{"field":"address"}})"},
           {[] { vw::validate_port(ojson("abc")); },
            R"({"code":-32041,"message":"validation_error","data":{"field":"port"}})"},
           {[] { vw::raise_not_found(); }, R"({"code":-32042,"message":"not_found"})"},
           {[] { vw::raise_in_use("hosts", ojson::array()); }, R"({"code":-32043,"message":"in_use","data":{"hosts":[]}})"},
           {[] { vw::raise_in_use("identities", ojson::array({"ops", "u"})); },
            R"({"code":-32043,"message":"in_use","data":{"identities":["ops","u"]}})"},
           {[] { throw std::runtime_error("validation_error"); }, "none"},
       }) {
    EXPECT_EQ(page_of(c.raise), c.page);
  }
}

}  // namespace
