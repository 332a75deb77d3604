// ListIndex: where the records of one stored list sit, by normalised id (coerce_store_id), so that
// finding, removing and drawing a free id cost no scan of the list. The store keeps it exact through
// its own appends and removals, the only changes to a list's membership (records are changed in place,
// but never their ids); a list whose size changed behind its back is indexed afresh on use, as is one
// where a position no longer holds the id the index has for it.
//
//   ListIndex ix;
//   ix.find(list, id)       -> pointer to the first record with that id, or nullptr (always for a
//                           null id: a record without an id is found by none)
//   ix.contains(list, id)   whether a record of the list has that id
//   ix.appended(list)       after list.push_back(record)
//   ix.remove_first(list, id) erases the first record with that id from the list; whether one was
//                           there
//
// Positions come from a Fenwick tree over the slots of every record appended since the index was
// built: a removed record's slot is marked dead, and a record's position is the count of live slots
// before its own, so a removal near the front never shifts what the index holds.
#pragma once
#include <cstddef>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv {

using ojson = nlohmann::ordered_json;

class ListIndex {
 public:
  ojson* find(ojson& list, const ojson& id);
  bool contains(ojson& list, const ojson& id) { return find(list, id) != nullptr; }
  void appended(ojson& list);
  bool remove_first(ojson& list, const ojson& id);

 private:
  // key: the normalised id as a map key, or empty for a record without a usable id.
  static std::string key(const ojson& id);
  static std::string record_key(const ojson& record);
  void rebuild(const ojson& list);
  void rebuild_tree(size_t capacity);
  bool current(const ojson& list) const { return built_ && live_ == list.size(); }
  // The slot of the first record with that key, or -1; checked against the list.
  long first_slot(ojson& list, const std::string& k);
  size_t position(size_t slot) const;  // live slots before `slot`
  void add(size_t slot, int delta);
  size_t push_slot();

  bool built_ = false;
  size_t live_ = 0;
  std::vector<char> alive_;  // per slot
  std::vector<int> tree_;    // Fenwick tree over the slots, 1-based, a live slot counts 1
  std::unordered_map<std::string, std::deque<size_t>> slots_by_key_;
};

}  // namespace qv
