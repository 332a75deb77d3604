// The vault's reply records and its password generator. The records are built from records read
// with their relations resolved (a relation holds the related record, or its id, or null); they never
// carry a password, a private key or a WireGuard configuration. Pure functions over JSON values.
#pragma once
#include <string>

#include "app/errors.hpp"

namespace qv::vault_records {

// rel_id: the local id a relation points at (the resolved record's id, or the stored id), or null.
ojson rel_id(const ojson& rel);

// host_record: HostRecord of a host read with relations resolved; tag_ids in link order (only
// existing tags); jump is the host its HostRef resolves to, or null.
ojson host_record(const ojson& host, const ojson& tag_ids, const ojson& jump);
// identity_record: IdentityRecord: has_password instead of the password, the key's id and label.
ojson identity_record(const ojson& identity);
// group_record: GroupRecord: id, label, parent_group_id.
ojson group_record(const ojson& group);
// tag_record: TagRecord: id, label.
ojson tag_record(const ojson& tag);
// snippet_record: SnippetRecord: id, label, script.
ojson snippet_record(const ojson& snippet);
// pfrule_record: PFRuleRecord; pf_type "L" when unset.
ojson pfrule_record(const ojson& rule);

// field: the record's value under key, null when absent or when rec is not a record.
ojson field(const ojson& rec, const char* key);
// text: field read as text for a reply: unset (absent or null) gives the empty text.
ojson text(const ojson& rec, const char* key);

// PW_SYMBOLS: the symbols the password generator may use.
inline constexpr const char* PW_SYMBOLS = "!@#%^&*()-_=+[]{}.,?";

// generate_password: params' `length` (20 by default, kept within 8..128) characters drawn
// uniformly from letters, digits and, unless `symbols` is present and false, the symbols above.
std::string generate_password(const ojson& params);

}  // namespace qv::vault_records
