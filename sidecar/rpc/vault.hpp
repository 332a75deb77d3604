// The vault namespace's reply records and password generator. The records are built from records
// read with their relations resolved (a relation holds the related record, or its id, or null);
// they never carry a password, a private key or a WireGuard configuration.
#pragma once
#include <string>

#include "app/errors.hpp"
#include "rpc/params.hpp"

namespace qv::rpc::vault {

// A pending password change first, then signed in with the session cipher.
inline constexpr SignInGate SIGN_IN{NOT_SIGNED_IN, true, MUST_CHANGE_PASSWORD};

// The namespace's own codes; the writer's validation_error, not_found and in_use (-32041 to
// -32043) are vault_writer's.
constexpr int ERR_UNKNOWN_SET = -32040;
constexpr int ERR_TAG_EXISTS = -32044;

// rel_id: the local id a relation points at (the resolved record's id, or the stored id), or null.
ojson rel_id(const ojson& rel);

// host_record: HostRecord of a host read with relations resolved; tag_ids in link order (only
// existing tags); jump is the host its HostRef resolves to, or null.
ojson host_record(const ojson& host, const ojson& tag_ids, const ojson& jump);
ojson identity_record(const ojson& identity);
ojson group_record(const ojson& group);
ojson tag_record(const ojson& tag);
ojson snippet_record(const ojson& snippet);
ojson pfrule_record(const ojson& rule);

// PW_SYMBOLS: the symbols the password generator may use.
inline constexpr const char* PW_SYMBOLS = "!@#%^&*()-_=+[]{}.,?";

// generate_password: `length` (20 by default, kept within 8..128) characters drawn uniformly from
// letters, digits and, unless `symbols` is present and false, the symbols above.
std::string generate_password(const ojson& params);

}  // namespace qv::rpc::vault
