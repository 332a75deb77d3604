// The write side of the vault. Every change of the vault and keys namespaces and of the importers
// passes through one of these operations: validate, check references, save leaf to root through the
// plain save strategy, apply cascades and in-use checks, and flush the store file exactly once.
//
// Each public operation is one writing unit: it takes STORE_LOCK before its first load and releases
// it after its flush, so no sync step loads or flushes inside it. The operations block (store
// loads, key generation, name resolution of a WireGuard endpoint): call them off the event loop.
// Failures are RpcError (validation_error -32041 with data.field, not_found -32042, in_use -32043,
// and the key errors of keygen and the key loader); a failure leaves the store file untouched.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/models_terminal.hpp"
#include "errors.hpp"
#include "vault_writer_rules.hpp"

namespace qv {
class ApplicationStorage;
}

namespace qv::vault_writer {

// KeyCreated: a stored key's local id, its public line and its fingerprint.
struct KeyCreated {
  ojson id;
  std::string public_line;
  std::string fingerprint;
};

// Keys. public_key, when given and not blank, must be the private key's own public key (its blob
// equal), else validation_error with field "public_key".
KeyCreated create_key_imported(const ojson& label, const ojson& private_key, const ojson& public_key = nullptr,
                               const ojson& passphrase = nullptr);
KeyCreated create_key_generated(const ojson& label, const ojson& key_type, const ojson& bits = nullptr);
void delete_key(const ojson& key_id);

// Identities: params as the namespace received them; the result is the stored local id.
ojson create_identity(const ojson& params);
ojson update_identity(const ojson& params);
void delete_identity(const ojson& identity_id);
// dedup_identities: {groups, merged, repointed, orphans}; writes nothing when dry_run is truthy.
ojson dedup_identities(const ojson& params = ojson::object());

// Groups (deleting one moves its hosts and direct subgroups to the root and removes its own SSH
// settings when nothing else uses them).
ojson create_group(const ojson& params);
ojson update_group(const ojson& params);
void delete_group(const ojson& group_id);

// Tags and a host's tag links.
ojson create_tag(const ojson& params);
ojson update_tag(const ojson& params);
void delete_tag(const ojson& tag_id);
ojson set_host_tags(const ojson& params);

// Snippets.
ojson create_snippet(const ojson& params);
ojson update_snippet(const ojson& params);
void delete_snippet(const ojson& snippet_id);

// Port-forwarding rules.
ojson create_pfrule(const ojson& params);
ojson update_pfrule(const ojson& params);
void delete_pfrule(const ojson& rule_id);

// Hosts with their SSH settings, identity and tags.
ojson create_host_tree(const ojson& params);
ojson update_host_tree(const ojson& params);
// bulk_set_group: hosts moved (missing hosts skipped); group_id null means the root.
int64_t bulk_set_group(const ojson& host_ids, const ojson& group_id);
void delete_host_cascade(const ojson& host_id);

// resolve_host_ref: the host (relations resolved) a HostRef names, or none when it is stale or
// malformed. A null store means a fresh query view.
std::optional<Host> resolve_host_ref(ApplicationStorage* store, const ojson& ref);

}  // namespace qv::vault_writer
