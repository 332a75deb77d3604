// The reader of a Termius host export (comma-separated values with a header row). Columns are found
// by name, first exactly and then by keyword, since they differ between versions of the export. A
// draft carries the group, the tags and the password where the export holds one.
#pragma once
#include "importers/base.hpp"

namespace qv::importers::termius {

// CSV as read here: fields separated by commas, rows by LF, CR LF or CR; a field that begins with a
// double quote runs to its closing quote ("" inside stands for one) and may span lines; after the
// closing quote only a comma or the row's end may follow. A closing quote that is missing, a
// character after one, or a field longer than CSV_MAX_FIELD makes the file unreadable.
inline constexpr size_t CSV_MAX_FIELD = 131072;

// parse: the drafts and warnings of the export text; never fails.
ImportResult parse(std::string_view text);

}  // namespace qv::importers::termius
