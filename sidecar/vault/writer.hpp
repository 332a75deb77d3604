// The write side of the vault. Every change of the vault and keys namespaces and of the importers
// passes through one of these operations: validate, check references, save leaf to root through the
// plain save strategy, and apply cascades and in-use checks.
//
// Every operation works inside the caller's writing Unit (below): the store is loaded once per unit,
// operations change its document and return what they stored read back from it, and the caller
// writes the file once with Unit::commit. The operations block (store loads, key generation): call
// them off the event loop. A WireGuard configuration's Endpoint names are resolved before the unit
// is opened (WgCheck), never under STORE_LOCK.
// Failures are VaultError (vault/vault_error: Validation with data.field, NotFound, InUse with the
// names still in use), the KeyError of key generation and the key loader, and param::KindError for a
// member of the wrong kind; a unit whose operation failed is not committed, so the store file stays
// untouched.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/models_terminal.hpp"
#include "core/strategies.hpp"
#include "app/errors.hpp"
#include "vault/rules.hpp"

namespace qv {
class ApplicationStorage;
class StoreLock;
}

namespace qv::vault_writer {

// Unit: one writing unit of store work. Construction takes STORE_LOCK (waiting for any other unit:
// run it on the worker pool) and then loads the store file once, so a unit always starts from what
// the file holds now, changes of other processes included. The lock is held until destruction.
class Unit {
 public:
  Unit();
  ~Unit();
  Unit(const Unit&) = delete;
  Unit& operator=(const Unit&) = delete;

  // store: the save view of the unit's document (references stored as local ids, soft delete).
  ApplicationStorage& store() { return *store_; }
  // resolved: reads of the same document with references replaced by the related records.
  ApplicationStorage& resolved() { return *resolved_; }
  // commit: writes the document to the file (sealed, atomically, previous file kept as .bak). Call
  // it once, after the unit's last change; reads stay valid afterwards.
  void commit();

 private:
  std::lock_guard<StoreLock> lock_;
  std::unique_ptr<ApplicationStorage> store_;
  std::unique_ptr<ApplicationStorage> resolved_;
};

// KeyCreated: a stored key's local id, its public line and its fingerprint.
struct KeyCreated {
  ojson id;
  std::string public_line;
  std::string fingerprint;
};

// Keys. public_key, when given and not blank, must be the private key's own public key (its blob
// equal), else validation_error with field "public_key".
KeyCreated create_key_imported(Unit& u, const ojson& label, const ojson& private_key, const ojson& public_key = nullptr,
                               const ojson& passphrase = nullptr);
KeyCreated create_key_generated(Unit& u, const ojson& label, const ojson& key_type, const ojson& bits = nullptr);
void delete_key(Unit& u, const ojson& key_id);

// Identities: params as the namespace received them; the result is the stored identity (relations
// resolved), as every create and update below returns its stored record.
Identity create_identity(Unit& u, const ojson& params);
Identity update_identity(Unit& u, const ojson& params);
void delete_identity(Unit& u, const ojson& identity_id);
// dedup_identities: {groups, merged, repointed, orphans}; changes nothing when dry_run is truthy.
ojson dedup_identities(Unit& u, const ojson& params = ojson::object());

// MAX_GROUP_CHAIN: the most groups one chain of parents may hold (the group itself counted). A read
// of a host resolves the host, its group's chain and then the settings, identity and key that a
// group's settings name: within this bound that read stays inside MAX_RELATION_DEPTH and is never cut.
inline constexpr size_t MAX_GROUP_CHAIN = MAX_RELATION_DEPTH - 4;

// Groups (deleting one moves its hosts and direct subgroups to the root and removes its own SSH
// settings when nothing else uses them). A parent under which some chain would hold more than
// MAX_GROUP_CHAIN groups is refused: validation_error, field "parent_group", reason "depth".
Group create_group(Unit& u, const ojson& params);
Group update_group(Unit& u, const ojson& params);
void delete_group(Unit& u, const ojson& group_id);

// Tags and a host's tag links.
Tag create_tag(Unit& u, const ojson& params);
Tag update_tag(Unit& u, const ojson& params);
void delete_tag(Unit& u, const ojson& tag_id);
Host set_host_tags(Unit& u, const ojson& params);

// Snippets.
Snippet create_snippet(Unit& u, const ojson& params);
Snippet update_snippet(Unit& u, const ojson& params);
void delete_snippet(Unit& u, const ojson& snippet_id);

// Port-forwarding rules.
PFRule create_pfrule(Unit& u, const ojson& params);
PFRule update_pfrule(Unit& u, const ojson& params);
void delete_pfrule(Unit& u, const ojson& rule_id);

// Hosts with their SSH settings, identity and tags. wg is the check of params' wg_config member,
// made before the unit was opened (WgCheck::check(params); a default one when there is none).
Host create_host_tree(Unit& u, const ojson& params, const WgCheck& wg);
// create_host_records: create_host_tree without reading the host back: the host as saved, its
// relations as ids. For callers that create many hosts in one unit and need none of them resolved
// (a read-back looks the host up among all the unit's hosts).
Host create_host_records(Unit& u, const ojson& params, const WgCheck& wg);
Host update_host_tree(Unit& u, const ojson& params, const WgCheck& wg);
// bulk_set_group: hosts moved (missing hosts skipped); group_id null means the root.
int64_t bulk_set_group(Unit& u, const ojson& host_ids, const ojson& group_id);
void delete_host_cascade(Unit& u, const ojson& host_id);

// resolve_host_ref: the host (relations resolved) a HostRef names, or none when it is stale or
// malformed. A null store means a fresh query view.
std::optional<Host> resolve_host_ref(ApplicationStorage* store, const ojson& ref);

}  // namespace qv::vault_writer
