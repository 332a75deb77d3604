/*
 * Turns references into ids on save and, for resolving reads, ids back into nested records, and
 * keeps track of deleted records. Strategies and store call each other: a related save goes
 * through storage.save(), and a resolving read through storage.get_single_by_id(), which comes
 * back into get() with path_ one record longer. The soft deletion methods take a copy of the sets
 * from the driver's document, change it and write it back.
 */
#include "core/strategies.hpp"

#include <algorithm>

#include "core/exceptions.hpp"
#include "core/storage.hpp"

namespace qv {

// Works on a copy, so the caller's record keeps its nested records. Fields the record lacks stay
// absent.
Model SaveStrategy::save(const Model& record) {
  Model copy = record;
  for (auto& name : record.fk_field_names()) {
    if (!record.has(name)) continue;
    copy.set_raw(name, serialize_relation(record.get(name), *record.type().field(name)));
  }
  return copy;
}

ojson SaveStrategy::serialize_relation(const ojson& value, const Field& field) {
  if (value.is_null() || (value.is_number() && value == 0)) return value;
  return save_submodel(value, field);
}

ojson SaveStrategy::save_submodel(const ojson& value, const Field& field) {
  // An id is kept without checking that its record exists.
  if (value.is_number_integer()) return value;
  if (value.is_object()) {
    if (empty_id(value.value("id", ojson(nullptr))))
      throw StorePreconditionError("related " + field.name + " record has no id; save it first");
    return value["id"];
  }
  throw StorePreconditionError("reference " + field.name + " holds neither a local id nor a record");
}

// Unlike the base method, this one refuses a plain id.
ojson RelatedSaveStrategy::save_submodel(const ojson& value, const Field& field) {
  if (!value.is_object()) throw StorePreconditionError("reference " + field.name + " must hold a record");
  Model related = Model::wrap(field.target(), value);
  storage.save(related);
  return related.id();
}

Model RelatedGetStrategy::get(Model record) {
  bool pushed = false;
  if (record.has_id()) {
    path_.emplace_back(&record.type(), record.id());
    pushed = true;
  }
  // Pops on an exception too. Otherwise a failed read would leave records on path_, and later
  // reads would be cut short or refused as cycles.
  struct Pop {
    std::vector<std::pair<const RecordType*, ojson>>& p;
    bool on;
    ~Pop() {
      if (on) p.pop_back();
    }
  } pop{path_, pushed};
  for (auto& name : record.fk_field_names()) {
    ojson v = record.get(name);
    if (v.is_null() || (v.is_number() && v == 0)) continue;
    const RecordType& target = record.type().field(name)->target();
    // Past the bound the chain is cut: the deeper reference reads as absent, and the read goes on.
    if (path_.size() >= MAX_RELATION_DEPTH) {
      // The bound is tested before the cycle check, so a cycle of 32 or more records is cut here
      // and does not throw.
      record.set_raw(name, nullptr);
      continue;
    }
    // A reference back to a record that is being resolved would never end: treat it as dangling.
    for (auto& [t, id] : path_)
      if (t == &target && id == v) throw DoesNotExistException();
    record.set_raw(name, storage.get_single_by_id(target, v).json());
  }
  return record;
}

DeleteSets SoftDeleteStrategy::get_delete_sets() {
  auto& doc = storage.driver().contents();
  if (auto it = doc.find(DeleteSets::SET_NAME); it != doc.end()) return DeleteSets(*it);
  return DeleteSets();
}

void SoftDeleteStrategy::set_delete_sets(const DeleteSets& sets) { storage.low_set(DeleteSets::SET_NAME, sets.json()); }

Model SoftDeleteStrategy::delete_(Model record) {
  DeleteSets sets = get_delete_sets();
  sets.store(record);
  set_delete_sets(sets);
  return record;
}

void SoftDeleteStrategy::remove_intersection(const ojson& ids_by_list) {
  DeleteSets sets = get_delete_sets();
  if (ids_by_list.is_object())
    for (auto it = ids_by_list.begin(); it != ids_by_list.end(); ++it) sets.remove_all(it.key(), it.value());
  set_delete_sets(sets);
}

}  // namespace qv
