// What an import does to the vault: a preview tells, draft by draft, what a commit would do and
// writes nothing; a commit creates the chosen drafts' hosts with their groups, tags, identities and
// keys through the vault writer, a failed host leaving a row with its reason and none of its records.
// Blocking (store reads and writes, key files, key conversion): on the worker pool only.
#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "importers/base.hpp"
#include "importers/sources.hpp"

namespace qv::importers {

// preview: the drafts as rows with their status ("new", "duplicate" or "invalid") and, for a source
// with key files, what each named key file is; the source's warnings and the tallies.
ojson preview(const Source& source, const ImportResult& result);

// Committed: a commit's reply ({created, skipped, failed, failures}), how many hosts it created and
// whether it wrote anything at all (a group, tags or keys may be written without a host).
struct Committed {
  ojson reply;
  int64_t created = 0;
  bool wrote = false;
};

// commit: creates the chosen drafts (indexes into result.hosts; none chosen means every valid draft
// that no stored host duplicates), under the group named `group` when not blank. A chosen duplicate is
// created unless a stored host is that very one (a retry of the same selection creates nothing twice).
// The passphrase opens encrypted key files.
Committed commit(const Source& source, const ImportResult& result, const std::optional<std::set<int64_t>>& chosen,
                 const std::string& group, std::string passphrase);

}  // namespace qv::importers
