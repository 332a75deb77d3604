// Vault record building blocks. A record is an insertion-ordered JSON object (ojson) behind thin
// accessors: an absent field reads as null, keys that no declaration names are carried unchanged,
// and declared types describe intent only (nothing is enforced or filled in).
//
// API summary:
//   RecordType      one record class: name, set_name, declared `fields` (Field: name, kind, target
//                   class, default), crypto_fields, mergable_fields; all_fields() = declared +
//                   mandatory (`id`, `remote_instance`); allowed_fields(); fk_field_names().
//   Model m(type, mapping, named);   mapping copied whole (every key); named values outside
//                   allowed_fields() are dropped; `remote_instance` is the first key of a new record.
//   Model::wrap(type, stored)        the stored object as it is (key order kept), for store reads.
//   m.get("label") -> ojson (null when absent)   m.set("port", v) attribute write (normalised by
//                   the type, e.g. SshConfig's port/use_ssh_key)   m.set_raw(k, v) direct key write
//   m.erase(k) (throws std::out_of_range when absent)   m.has(k)   m.json()
//   m.id(), m.has_id()  (0, null and "" mean no id), m.set_id(v)
//   m.remote_instance() / m.has_remote(), m.mark_updated(), m.mark_synced()
//   RemoteInstance::init_from_payload(payload)  takes id/state/updated_at out of payload
//   DeleteSets      the pending server-side deletions: store(record), remove_all(list, ids),
//                   update_field(list, fn), json(); FIELD_NAMES lists the eleven list names.
//   empty_id(v)     0, null or "".
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv {

using ojson = nlohmann::ordered_json;

struct RecordType;

enum class FieldKind { Integer, Text, Boolean, List, Reference, Remote };

struct Field {
  std::string name;
  FieldKind kind;
  const RecordType& (*target)() = nullptr;  // the referenced class of a Reference field
  ojson default_value = nullptr;
};

struct RecordType {
  std::string name;      // class name, also the signals' sender
  std::string set_name;  // key of the record list in the store and the sync payload
  std::vector<Field> fields;
  std::vector<std::string> crypto_fields;
  std::vector<std::string> mergable_fields;
  // Attribute-write normaliser (SshConfig); null stores values unchanged.
  ojson (*normalise)(const std::string& field, const ojson& value) = nullptr;

  std::vector<Field> all_fields() const;
  std::vector<std::string> allowed_fields() const;
  std::vector<std::string> fk_field_names() const;
  const Field* field(std::string_view name) const;  // null when not declared or mandatory
};

bool empty_id(const ojson& v);

class Model {
 public:
  explicit Model(const RecordType& type, const ojson& mapping = ojson::object(),
                 const ojson& named = ojson::object());
  static Model wrap(const RecordType& type, ojson stored);

  const RecordType& type() const { return *type_; }
  ojson get(std::string_view name) const;
  bool has(std::string_view name) const;
  void set(const std::string& name, ojson value);
  void set_raw(const std::string& name, ojson value);
  void erase(const std::string& name);
  const ojson& json() const { return data_; }
  ojson& json() { return data_; }

  ojson id() const { return get("id"); }
  bool has_id() const { return !empty_id(get("id")); }
  void set_id(ojson id) { set_raw("id", std::move(id)); }
  std::vector<std::string> fk_field_names() const { return type_->fk_field_names(); }

  ojson remote_instance() const { return get("remote_instance"); }
  bool has_remote() const;
  void mark_updated() { mark("updated"); }
  void mark_synced() { mark("synced"); }

 private:
  Model(const RecordType* type, ojson data) : type_(type), data_(std::move(data)) {}
  void mark(const char* state);
  const RecordType* type_;
  ojson data_;
};

namespace RemoteInstance {
// init_from_payload: {id, state, updated_at} taken out of payload (removed from it), each defaulted
// (none, "synced", none) when absent.
ojson init_from_payload(ojson& payload);
}  // namespace RemoteInstance

class DeleteSets {
 public:
  static constexpr const char* SET_NAME = "delete_sets";
  static const std::vector<std::string>& FIELD_NAMES;

  explicit DeleteSets(ojson doc = ojson::object());
  // update_field: the list under name (absent or null counts as empty) replaced by fn's result.
  void update_field(const std::string& name, const std::function<void(std::vector<ojson>&)>& fn);
  // store: the record's server id added to its type's list when it has a remote instance.
  void store(const Model& record);
  // remove_all: every one of ids removed from the list (created empty when absent); an empty or
  // null ids list changes nothing.
  void remove_all(const std::string& name, const ojson& ids);
  const ojson& json() const { return doc_; }

 private:
  ojson doc_;
};

}  // namespace qv
