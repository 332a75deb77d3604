#include "importers/sources.hpp"

#include "importers/mobaxterm.hpp"
#include "importers/openssh.hpp"
#include "importers/putty.hpp"
#include "importers/termius.hpp"

namespace qv::importers {

namespace {
constexpr Source SOURCES[] = {
    {"openssh", openssh::parse, "~/.ssh/config", false},
    {"putty", putty::parse, nullptr, true},
    {"moba", mobaxterm::parse, nullptr, true},
    {"termius", termius::parse, nullptr, false},
};
}  // namespace

const Source* source_named(std::string_view name) {
  for (const Source& s : SOURCES)
    if (name == s.name) return &s;
  return nullptr;
}

}  // namespace qv::importers
