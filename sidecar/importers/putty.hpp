// The reader of PuTTY sessions: a Windows registry export of PuTTY's sessions key (any number of
// sessions) or one session file of PuTTY's Unix version. SSH sessions become drafts with their host,
// port, user name, key file path and proxy host; sessions of other protocols are left out with a
// warning. The key file is only named here.
#pragma once
#include "importers/base.hpp"

namespace qv::importers::putty {

// parse: a text holding "\Sessions\" or "Windows Registry Editor" is read as a registry export, any
// other as one session file; never fails.
ImportResult parse(std::string_view text);

}  // namespace qv::importers::putty
