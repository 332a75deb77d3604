// Read, save and delete strategies of an ApplicationStorage (chosen per store by the factories).
//
// API summary:
//   SaveStrategy         save(record) -> copy with every reference turned into a local id (an id
//                        kept; a record must already have an id, else StorePreconditionError; text
//                        is an error); mark_model(record) marks a synced record "updated"
//   RelatedSaveStrategy  saves related records through the store first (recursively)
//   SyncSaveStrategy     mark_model keeps/sets "synced"
//   GetStrategy          get(record) -> the record unchanged (references stay ids)
//   RelatedGetStrategy   get(record) -> references replaced by the related records, up to
//                        MAX_RELATION_DEPTH records deep: a reference that would go deeper reads as
//                        absent (null), so a long chain is cut and never fails a read; a dangling
//                        reference, or one that leads back to a record already being resolved (a
//                        cycle), raises DoesNotExistException
//   DeleteStrategy       no memory of deletions
//   SoftDeleteStrategy   delete_(record) adds the record's server id to `delete_sets` (the key is
//                        written even when nothing was added); remove_intersection(map) confirms
//                        server deletions; get_delete_sets()/set_delete_sets()
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "core/models_base.hpp"

namespace qv {

class ApplicationStorage;

class Strategy {
 public:
  explicit Strategy(ApplicationStorage& storage) : storage(storage) {}
  virtual ~Strategy() = default;
  ApplicationStorage& storage;
};

class SaveStrategy : public Strategy {
 public:
  using Strategy::Strategy;
  virtual ojson save_submodel(const ojson& value, const Field& field);
  ojson serialize_relation(const ojson& value, const Field& field);
  virtual void mark_model(Model& record) { record.mark_updated(); }
  Model save(const Model& record);
};

class RelatedSaveStrategy : public SaveStrategy {
 public:
  using SaveStrategy::SaveStrategy;
  ojson save_submodel(const ojson& value, const Field& field) override;
};

class SyncSaveStrategy : public SaveStrategy {
 public:
  using SaveStrategy::SaveStrategy;
  void mark_model(Model& record) override { record.mark_synced(); }
};

class GetStrategy : public Strategy {
 public:
  using Strategy::Strategy;
  virtual Model get(Model record) { return record; }
};

// MAX_RELATION_DEPTH: the most records one resolving read nests. The deepest chain the writers make
// is a host, its group's parents, then settings, identity and key (the writers keep it within this
// bound); a stored chain longer than this (a damaged file or a pull) is cut here, since following it
// would make each read quadratic and its result unbounded.
constexpr size_t MAX_RELATION_DEPTH = 32;

class RelatedGetStrategy : public GetStrategy {
 public:
  using GetStrategy::GetStrategy;
  Model get(Model record) override;

 private:
  std::vector<std::pair<const RecordType*, ojson>> path_;  // records being resolved, outermost first
};

class DeleteStrategy : public Strategy {
 public:
  using Strategy::Strategy;
  virtual DeleteSets get_delete_sets() { return DeleteSets(); }
  virtual Model delete_(Model record) { return record; }
  virtual void remove_intersection(const ojson& /*ids_by_list*/) {}
};

class SoftDeleteStrategy : public DeleteStrategy {
 public:
  using DeleteStrategy::DeleteStrategy;
  DeleteSets get_delete_sets() override;
  void set_delete_sets(const DeleteSets& sets);
  Model delete_(Model record) override;
  void remove_intersection(const ojson& ids_by_list) override;
};

}  // namespace qv
