/*
 * Keeps typed lists of records in one in-memory document, with save, read and delete behaviour
 * delegated to strategies chosen at construction. A save goes through the saver and then to create
 * or update, which change the list and its id index together between a pre and a post signal;
 * queries pass stored records through the getter. Changes find records by normalised id through
 * the index, while get_single_by_id compares ids unchanged. Nothing here flushes the document or
 * takes STORE_LOCK: a writing caller holds the lock from construction until after driver().sync().
 */
#include "core/storage.hpp"

#include <cstring>

#include "core/json_io.hpp"
#include "core/loop_check.hpp"
#include "core/pyrules.hpp"
#include "core/random.hpp"
#include "core/signals.hpp"

namespace qv {

StoreLock STORE_LOCK;

void StoreLock::lock() {
  // Checked before blocking, so a call on the event loop is refused even when the mutex is free;
  // try_lock() skips the check because it never waits.
  refuse_on_loop("the store lock");
  m_.lock();
}

// Lets ids of different JSON types meet: text "42" and integer 42 both become 42, while "abc"
// stays text.
ojson coerce_store_id(const ojson& v) {
  if (v.is_null() || v.is_number_integer()) return v;
  ojson c = coerce_id(v);
  if (c.is_number_integer()) return c;
  return str_of(v);
}

// Sets the id on the record but does not store it, so the record must be appended before the next
// draw for its id to count as used. The look-up goes through raw_list, which adds a missing list
// and marks the document changed.
ojson UUIDGenerator::operator()(Model& record) {
  for (;;) {
    std::string b = random_bytes(4);
    uint32_t id = 0;
    std::memcpy(&id, b.data(), 4);
    if (id == 0) continue;
    ojson candidate = id;
    if (storage_.find_stored(record.type(), candidate)) continue;
    record.set_id(candidate);
    return candidate;
  }
}

ApplicationStorage::ApplicationStorage(AppCommand command, std::shared_ptr<const FileCipher> cipher, SaveKind save,
                                       ReadKind read, DeleteKind del)
    : command_(std::move(command)),
      driver_(std::make_shared<PersistentDict>(command_.application_directory / "storage", 'c',
                                               fs::perms::owner_read | fs::perms::owner_write, std::move(cipher))),
      id_generator_(*this) {
  choose_strategies(save, read, del);
}

// Shares ownership of the driver, so the loaded document outlives `base` if this view lasts
// longer.
ApplicationStorage::ApplicationStorage(ApplicationStorage& base, SaveKind save, ReadKind read, DeleteKind del)
    : command_(base.command_), driver_(base.driver_), id_generator_(*this) {
  choose_strategies(save, read, del);
}

void ApplicationStorage::choose_strategies(SaveKind save, ReadKind read, DeleteKind del) {
  if (read == ReadKind::Related) getter_ = std::make_unique<RelatedGetStrategy>(*this);
  else getter_ = std::make_unique<GetStrategy>(*this);
  if (save == SaveKind::Related) saver_ = std::make_unique<RelatedSaveStrategy>(*this);
  else if (save == SaveKind::Sync) saver_ = std::make_unique<SyncSaveStrategy>(*this);
  else saver_ = std::make_unique<SaveStrategy>(*this);
  if (del == DeleteKind::Soft) deleter_ = std::make_unique<SoftDeleteStrategy>(*this);
  else deleter_ = std::make_unique<DeleteStrategy>(*this);
}

// Calling contents() marks the document changed even if the caller only reads; use stored_list for
// pure reads. Adding a list can move the others within the ordered object, so don't hold the
// returned reference across a call that may add one.
ojson& ApplicationStorage::raw_list(const RecordType& type) {
  ojson& doc = driver_->contents();
  auto it = doc.find(type.set_name);
  if (it == doc.end()) return append_member(doc, type.set_name, ojson::array());
  if (!it->is_array()) throw StoreFormatError("store list " + type.set_name + " is not a list");
  return *it;
}

const ojson* ApplicationStorage::stored_list(const RecordType& type) const {
  const ojson& doc = driver_->document();
  auto it = doc.find(type.set_name);
  if (it == doc.end()) return nullptr;
  if (!it->is_array()) throw StoreFormatError("store list " + type.set_name + " is not a list");
  return &*it;
}

ojson* ApplicationStorage::find_stored(const RecordType& type, const ojson& id) {
  return driver_->indexes()[type.set_name].find(raw_list(type), id);
}

// Returns false when no stored record matches; only a null id is an error.
bool ApplicationStorage::remove_first(const Model& record) {
  if (coerce_store_id(record.id()).is_null()) throw StorePreconditionError("record without an id cannot be removed");
  return driver_->indexes()[record.type().set_name].remove_first(raw_list(record.type()), record.id());
}

void ApplicationStorage::append(const Model& record) {
  ojson& list = raw_list(record.type());
  // Pushed before the index is told, since appended() is given the list with the new record
  // already in it. Growth can move the elements, so earlier find_stored pointers into this list
  // are no longer valid.
  list.push_back(record.json());
  driver_->indexes()[record.type().set_name].appended(list);
}

Model ApplicationStorage::save(Model& record, Place place) {
  // The saver's result, not the caller's record, decides between update and create and is what
  // gets stored.
  Model copy = saver_->save(record);
  Model stored = copy.has_id() ? update(std::move(copy), place) : create(std::move(copy));
  if (!record.has_id()) record.set_id(stored.id());
  // The sync mark lands on the caller's record as well.
  if (record.has_remote() && stored.has_remote()) record.set_raw("remote_instance", stored.remote_instance());
  return stored;
}

// Receivers of PRE_CREATE run before the id is drawn; those of POST_CREATE run once the record is
// in the list.
Model ApplicationStorage::create(Model record) {
  if (record.has_id()) throw StorePreconditionError("create of a record that has an id");
  signals::send(signals::PRE_CREATE, record.type().name, command_, record);
  generate_id(record);
  append(record);
  signals::send(signals::POST_CREATE, record.type().name, command_, record);
  return record;
}

// With stored ids 1, 2, 3, updating 2 leaves 1, 3, 2 for Place::End and 1, 2, 3 for Place::Kept.
// An id that is not stored is no error: the record is appended in either mode.
Model ApplicationStorage::update(Model record, Place place) {
  if (!record.has_id()) throw StorePreconditionError("update of a record without an id");
  signals::send(signals::PRE_UPDATE, record.type().name, command_, record);
  ojson* at = place == Place::Kept ? find_stored(record.type(), record.id()) : nullptr;
  if (!at) remove_first(record);
  // `at` points into the list across this call, so mark_model must not add or remove records of
  // this type.
  saver_->mark_model(record);
  if (at) *at = record.json();  // the same normalised id: the list's index stays exact
  else append(record);
  signals::send(signals::POST_UPDATE, record.type().name, command_, record);
  return record;
}

// A record that is not in the list still reaches the deleter and both signals; a null id throws
// after PRE_DELETE has gone out.
void ApplicationStorage::delete_(const Model& record) {
  signals::send(signals::PRE_DELETE, record.type().name, command_, record);
  remove_first(record);
  deleter_->delete_(record);
  signals::send(signals::POST_DELETE, record.type().name, command_, record);
}

void ApplicationStorage::internal_delete(const Model& record) { remove_first(record); }

void ApplicationStorage::confirm_delete(const ojson& ids_by_list) { deleter_->remove_intersection(ids_by_list); }

std::vector<Model> ApplicationStorage::get_all(const RecordType& type) {
  const ojson* stored = stored_list(type);
  ojson list = stored ? *stored : ojson::array();  // a copy: resolving reads may add lists to the document
  std::vector<Model> out;
  out.reserve(list.size());
  for (auto& item : list) out.push_back(getter_->get(Model::wrap(type, item)));
  return out;
}

// Lookups are tested on records as the read strategy returns them, not on their stored form. With
// the same lookups, `keep` true and false split the list into two complementary parts, each in
// stored order.
std::vector<Model> ApplicationStorage::select(const RecordType& type, const std::vector<Lookup>& lookups, Union u,
                                              bool keep) {
  if (lookups.empty()) throw StorePreconditionError("a query needs at least one lookup");
  Query q(lookups, u);
  std::vector<Model> out;
  for (auto& m : get_all(type))
    if (q(m.json()) == keep) out.push_back(std::move(m));
  return out;
}

std::vector<Model> ApplicationStorage::filter(const RecordType& type, const std::vector<Lookup>& lookups, Union u) {
  return select(type, lookups, u, true);
}

std::vector<Model> ApplicationStorage::exclude(const RecordType& type, const std::vector<Lookup>& lookups, Union u) {
  return select(type, lookups, u, false);
}

Model ApplicationStorage::get(const RecordType& type, const std::vector<Lookup>& lookups, Union u) {
  auto found = filter(type, lookups, u);
  if (found.empty()) throw DoesNotExistException();
  if (found.size() > 1) throw TooManyEntriesException();
  return std::move(found.front());
}

// Scans the whole list instead of using the index, because the index normalises ids and stops at
// the first match: here text "42" does not find integer 42, and a second equal id must be noticed
// and throws.
Model ApplicationStorage::get_single_by_id(const RecordType& type, const ojson& id) {
  if (empty_id(id)) throw StorePreconditionError("look-up with an empty id");
  const ojson* match = nullptr;
  const ojson* list = stored_list(type);
  if (!list) throw DoesNotExistException();
  for (const ojson& item : *list) {
    if (!item.is_object()) continue;
    auto it = item.find("id");
    if (it == item.end() || it->is_boolean() != id.is_boolean() || *it != id) continue;
    if (match) throw TooManyEntriesException();
    match = &item;
  }
  if (!match) throw DoesNotExistException();
  return getter_->get(Model::wrap(type, *match));
}

// The reference points into the live document, so it is good only until that document is next
// changed.
const ojson& ApplicationStorage::low_get(const std::string& key) const {
  const ojson& doc = driver_->document();
  auto it = doc.find(key);
  if (it == doc.end()) throw std::out_of_range(key);
  return *it;
}

void ApplicationStorage::low_set(const std::string& key, ojson value) {
  // The index describes the list being replaced; dropping it makes the next look-up start from a
  // fresh one instead of old positions.
  driver_->indexes().erase(key);
  driver_->contents()[key] = std::move(value);
}

}  // namespace qv
