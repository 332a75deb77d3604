// The bulk wire format: BulkTransformer builds the BulkRequest of a push from the store and applies a
// BulkResponse (the reply of a GET or of a POST) to it. One table drives every record set: the synced
// sets in supported order (record_types()), each record type's declared fields with their defaults,
// relations and encrypted fields. SSH keys and identities travel only while the account setting
// synchronize_key is on.
//
// Applying a reply: entries matched by server id (a new record takes the sent local_id), groups
// ordered parents first, relations resolved by server id (one naming a server id that neither the
// store nor the reply holds fails the exchange), encrypted fields opened (an entry that does
// not open goes to the quarantine and changes nothing), then the deleted sets (with the vault's
// cascades) and their confirmation. The reply of a push returns the sealed texts it was sent: those
// take back the plaintexts they were sealed from instead of being opened again. A pull never
// overwrites a record marked "updated" nor brings back a pending deletion; the reply of a push
// attaches the server instance to the very record it sent.
#pragma once
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cloud/controllers.hpp"
#include "cloud/quarantine.hpp"
#include "core/models_base.hpp"

namespace qv {
class ApplicationStorage;
}

namespace qv::cloud {

// sort_groups: a reply's group_set entries in the order they are applied: the roots (parent_group
// null) in reply order, then passes over the others in reply order, each placing every entry whose
// parent's id is among the entries placed so far (a pass can place a child and then its own child),
// until a pass places none; the entries never placed follow in reply order. Linear in the entries.
// Throws SyncFailure for an entry without parent_group or with one that is neither null nor an
// object with id.
ojson sort_groups(const ojson& entries);

// ReplyKind: which exchange a reply answers.
enum class ReplyKind { Pull, PushReply };

// Applied: what applying a reply did.
struct Applied {
  std::string last_synced;  // the reply's `now`
  std::size_t deleted = 0;  // local records deleted (cascades included)
  std::vector<quarantine::BadEntry> quarantined;
};

class BulkTransformer {
 public:
  // The carried sets are fixed at construction from synchronize_key.
  BulkTransformer(ApplicationStorage& storage, const CryptoController& crypto, const AccountManager& accounts);

  // to_payload: the BulkRequest: last_synced, the stored delete sets, and per carried set the records
  // without a server instance or marked "created"/"updated", sealed. Throws SyncFailure for a
  // relation (followed through related records) that matches no record, or an encrypted field
  // holding a non-text value. The store is not changed.
  ojson to_payload(const std::string& last_synced);

  // to_model: applies a BulkResponse to the store view (nothing flushed). Throws SyncFailure for a
  // malformed reply; the view is then to be dropped. Entries that do not open are handed to the
  // quarantine beside the store file.
  Applied to_model(const ojson& reply, ReplyKind kind);

 private:
  struct Impl;
  ApplicationStorage& storage_;
  const CryptoController& crypto_;
  std::vector<const RecordType*> carried_;
  // The records the last to_payload sent without a server instance: (set name, local id as JSON).
  std::set<std::pair<std::string, std::string>> sent_new_;
  // The texts the last to_payload sealed, which the reply of that push opens without the cipher.
  Sealed sealed_;
};

}  // namespace qv::cloud
