// ApplicationStorage: the vault store over the one file `storage` of the app folder. Each instance
// is one unit of store work: it loads the whole file once (PersistentDict), works on the in-memory
// document, and writes the file only when the caller flushes with driver().sync().
//
// API summary (the factories in app/appenv.hpp build instances; see strategies.hpp for the kinds):
//   ApplicationStorage st(AppCommand{dir}, cipher, SaveKind::Plain, ReadKind::Plain, DeleteKind::Soft);
//   ApplicationStorage view(st, SaveKind::Plain, ReadKind::Related)   a second view of st's loaded
//                              document (no load of its own): same file, its own strategies
//   st.save(record)            references -> ids; create (new id, also set on `record`) or update;
//                              the sync mark lands on `record` too. Returns the stored copy.
//   st.create(rec) / st.update(rec)    signals around; update removes the first stored record with
//                              the same normalised id and appends the marked record at the end
//   st.save(rec, Place::Kept) / st.update(rec, Place::Kept)   the same, except that an update puts
//                              the marked record where the stored one stands (the sync's apply: a
//                              record the server returns keeps its place among the others)
//   st.delete_(rec)            removes the first match (normalised id) and records the deletion
//   st.confirm_delete({"host_set": [42]})   the server confirmed these deletions
//   st.get(type, lookups, u) / st.get_single_by_id(type, id)   exactly one match, else
//                              DoesNotExistException / TooManyEntriesException (ids compared unchanged)
//   st.filter(type, lookups, u), st.exclude(...), st.get_all(type)   read strategy applied
//   st.get_all_as<Host>(), st.filter_as<Host>(...), st.get_single_by_id_as<Host>(id)
//   st.find_stored(type, id)   the first stored record with that normalised id, or nullptr (no scan)
//   st.low_get(key) (std::out_of_range when absent) / st.low_set(key, v)
//   st.generate_id(rec), st.internal_delete(rec)     (no signals, no marks, no delete_sets)
//   st.driver().sync()         flush
//   coerce_store_id(v)         the id normalisation of update/delete: null stays, integers stay,
//                              decimal text -> integer, anything else -> its text
//   STORE_LOCK                 held by every writing unit from its first load to its last flush:
//                              { std::lock_guard g(STORE_LOCK); auto st = make_save_storage(); ...; st->driver().sync(); }
//                              waited for on the worker pool only: lock() refuses the event loop
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/command.hpp"
#include "core/exceptions.hpp"
#include "core/list_index.hpp"
#include "core/models_terminal.hpp"
#include "core/query.hpp"
#include "core/storage_driver.hpp"
#include "core/strategies.hpp"

namespace qv {

// StoreLock: the process-wide lock of writing units (a std::mutex that refuses to be waited for on
// the event loop, see refuse_on_loop). Meets BasicLockable: use it with std::lock_guard.
class StoreLock {
 public:
  void lock();
  void unlock() { m_.unlock(); }
  bool try_lock() { return m_.try_lock(); }

 private:
  std::mutex m_;
};

extern StoreLock STORE_LOCK;

enum class SaveKind { Plain, Related, Sync };
enum class ReadKind { Plain, Related };
enum class DeleteKind { Hard, Soft };
// Place: where an update leaves the record in its list.
enum class Place { End, Kept };

ojson coerce_store_id(const ojson& v);

class ApplicationStorage;

// UUIDGenerator: the time_low field (first 32 bits) of a random UUID as the new local id, drawn
// again while it is 0 or already used by a record of the same list.
class UUIDGenerator {
 public:
  explicit UUIDGenerator(ApplicationStorage& storage) : storage_(storage) {}
  ojson operator()(Model& record);

 private:
  ApplicationStorage& storage_;
};

class ApplicationStorage {
 public:
  ApplicationStorage(AppCommand command, std::shared_ptr<const FileCipher> cipher, SaveKind save = SaveKind::Plain,
                     ReadKind read = ReadKind::Plain, DeleteKind del = DeleteKind::Soft);
  // A view over base's document: base's file and cipher, no load of its own; a change or a flush
  // through either is the other's too.
  ApplicationStorage(ApplicationStorage& base, SaveKind save, ReadKind read, DeleteKind del = DeleteKind::Soft);
  ApplicationStorage(const ApplicationStorage&) = delete;
  ApplicationStorage& operator=(const ApplicationStorage&) = delete;

  PersistentDict& driver() { return *driver_; }
  const AppCommand& command() const { return command_; }
  SaveStrategy& saver() { return *saver_; }
  GetStrategy& getter() { return *getter_; }
  DeleteStrategy& deleter() { return *deleter_; }

  Model save(Model& record, Place place = Place::End);
  Model create(Model record);
  Model update(Model record, Place place = Place::End);
  void delete_(const Model& record);
  void confirm_delete(const ojson& ids_by_list);

  Model get(const RecordType& type, const std::vector<Lookup>& lookups, Union u = Union::All);
  Model get_single_by_id(const RecordType& type, const ojson& id);
  std::vector<Model> filter(const RecordType& type, const std::vector<Lookup>& lookups, Union u = Union::All);
  std::vector<Model> exclude(const RecordType& type, const std::vector<Lookup>& lookups, Union u = Union::All);
  std::vector<Model> get_all(const RecordType& type);

  const ojson& low_get(const std::string& key) const;
  void low_set(const std::string& key, ojson value);
  ojson generate_id(Model& record) { return id_generator_(record); }
  void internal_delete(const Model& record);

  // The stored objects of a type, as they are in the document (the list is added when missing).
  // Callers change records in place; records are added and removed only through this class.
  ojson& raw_list(const RecordType& type);
  // The stored objects of a type for reading (the document is not marked changed), or nullptr when
  // the document has no such list.
  const ojson* stored_list(const RecordType& type) const;
  // The first stored record of the type whose normalised id is `id`'s, or nullptr.
  ojson* find_stored(const RecordType& type, const ojson& id);

  template <class T>
  std::vector<T> get_all_as() {
    return as<T>(get_all(T::type()));
  }
  template <class T>
  std::vector<T> filter_as(const std::vector<Lookup>& lookups, Union u = Union::All) {
    return as<T>(filter(T::type(), lookups, u));
  }
  template <class T>
  T get_single_by_id_as(const ojson& id) {
    return T(get_single_by_id(T::type(), id));
  }

 private:
  template <class T>
  static std::vector<T> as(std::vector<Model> in) {
    std::vector<T> out;
    out.reserve(in.size());
    for (auto& m : in) out.emplace_back(std::move(m));
    return out;
  }
  bool remove_first(const Model& record);
  void append(const Model& record);
  std::vector<Model> select(const RecordType& type, const std::vector<Lookup>& lookups, Union u, bool keep);

  AppCommand command_;
  void choose_strategies(SaveKind save, ReadKind read, DeleteKind del);

  // The document and its per-list indexes, shared with every view of it.
  std::shared_ptr<PersistentDict> driver_;
  UUIDGenerator id_generator_;
  std::unique_ptr<GetStrategy> getter_;
  std::unique_ptr<SaveStrategy> saver_;
  std::unique_ptr<DeleteStrategy> deleter_;
};

}  // namespace qv
