// The vault's whole requests, each answering what the page is shown: the lists of records, the two
// secrets a user may reveal, and the changes, each in a writing unit of its own (vault/writer)
// committed once its operation succeeded and answered with the record it stored (vault/records).
// Everything here blocks on STORE_LOCK or a store load: call it on the worker pool. params are as
// the namespace received them. Failures are the writer's (a failed change commits nothing, so the
// store file stays untouched) and VaultActionError.
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>

#include "app/errors.hpp"
#include "vault/writer.hpp"

namespace qv::vault_actions {

// VaultActionError: a request refused before it changed anything. what() is a short stable text.
class VaultActionError : public std::runtime_error {
 public:
  enum class Kind {
    UnknownSet,    // no list of that name; what() is the name asked for
    TagExists,     // another tag already carries the label (trimmed, letter case ignored)
    HostNotFound,  // save_host_password: no host of that id
  };
  VaultActionError(Kind kind, const std::string& what) : std::runtime_error(what), kind(kind) {}
  Kind kind;
};

// list_set: the records of one set ("host_set", "identity_set", "group_set", "tag_set",
// "snippet_set", "pfrule_set") in store order; a host's tag_ids are its existing tags in link order
// and its jump host the one its HostRef resolves to. UnknownSet for any other name.
ojson list_set(const std::string& set_name);

// reveal_identity_password: {"password"} of the identity whose local id id converts to; the
// writer's not_found when none has it.
ojson reveal_identity_password(const ojson& id);
// reveal_wg_config: {"wg_config"} of the host whose local id id converts to; not_found as above.
ojson reveal_wg_config(const ojson& id);

// The changes. Each answers the stored record built by its record function.
template <class Rec>
using Operation = Rec (*)(vault_writer::Unit&, const ojson&);
using Build = ojson (*)(const ojson&);

// change: op's stored record built with build.
template <class Rec>
ojson change(Operation<Rec> op, Build build, const ojson& params) {
  vault_writer::Unit unit;
  Rec rec = op(unit, params);
  unit.commit();
  return build(rec.json());
}
// change_host: op's stored host as its HostRecord, tags and jump host read in the same unit.
ojson change_host(Operation<Host> op, const ojson& params);
// change_host_tree: as change_host, for the operations that may store a WireGuard configuration:
// its Endpoint names are checked before the unit takes STORE_LOCK.
ojson change_host_tree(Host (*op)(vault_writer::Unit&, const ojson&, const vault_writer::WgCheck&),
                       const ojson& params);
// change_tag: op's stored tag, refused with TagExists when another tag carries params' label (the
// own tag, params' id, left out when updating). The check runs in op's unit, which holds
// STORE_LOCK to its commit, so two changes in flight cannot both find a label free.
ojson change_tag(Operation<Tag> op, bool updating, const ojson& params);
// remove: op (a writer's delete) of the record with this id.
void remove(void (*op)(vault_writer::Unit&, const ojson&), const ojson& id);

// bulk_set_group: the hosts of host_ids moved into group_id (null: the root), missing hosts
// skipped; answers how many moved.
int64_t bulk_set_group(const ojson& host_ids, const ojson& group_id);
// delete_hosts: each host of the list deleted with its cascade, one unit for all; a host the
// writer refuses is skipped. Answers how many were deleted; commits only when one was.
int64_t delete_hosts(const ojson& host_ids);

// Dedup: the report of dedup_identities, and whether the vault changed (and was committed).
struct Dedup {
  ojson report;
  bool changed = false;
};
// dedup_identities: the writer's merge of duplicate identities; a dry run (params' dry_run truthy)
// or one that merged nothing and dropped no orphan commits nothing.
Dedup dedup_identities(const ojson& params);

// save_host_password: params' password, typed at connect time, stored on the identity of the host
// whose local id params' host_id converts to; a host without identity gets a new one (its label the
// host's label, else its address, else "host-<id>"; its username params' trimmed username) attached
// to it. One unit from the look at the host to the write, so two saves in flight for a host without
// an identity cannot each create one. HostNotFound when no host has that id.
void save_host_password(const ojson& params);

}  // namespace qv::vault_actions
