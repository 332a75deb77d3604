// The reader of MobaXterm's bookmarked sessions (its main INI file or an exported sessions file):
// SSH sessions with a host become drafts with their port, user name and private-key path; other
// entries are counted in a warning. Passwords kept by MobaXterm are not read.
#pragma once
#include "importers/base.hpp"

namespace qv::importers::mobaxterm {

// parse: the drafts and warnings of the INI text; never fails.
ImportResult parse(std::string_view text);

}  // namespace qv::importers::mobaxterm
