// The reader of an OpenSSH client configuration: one draft per concrete name of each Host line
// (host name, port, user, key path and jump host of its block), and warnings for what was left out:
// wildcard patterns, Match blocks, global options, jump hosts and the draft limit. Nothing in the
// text is expanded, included or executed.
#pragma once
#include "importers/base.hpp"

namespace qv::importers::openssh {

// parse: the drafts and warnings of the configuration text; never fails.
ImportResult parse(std::string_view text);

}  // namespace qv::importers::openssh
