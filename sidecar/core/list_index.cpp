/*
 * Turns an id into a key, the key into a slot and the slot into a list position. find and
 * remove_first both go through first_slot, which rebuilds an outdated index and checks its answer
 * against the list itself. Slots keep their numbers until the next rebuild, while positions are
 * computed on demand. An append is reported after it is made, but remove_first erases from the
 * list itself.
 */
#include "core/list_index.hpp"

#include "core/storage.hpp"

namespace qv {

// The prefix keeps the two kinds of id apart: integer 12 gives "i12", text "k12" gives "tk12".
// Anything else gives the empty key, which is left out of the map.
std::string ListIndex::key(const ojson& id) {
  ojson c = coerce_store_id(id);
  if (c.is_number_integer()) return "i" + std::to_string(c.get<int64_t>());
  if (c.is_string()) return "t" + c.get<std::string>();
  return {};
}

std::string ListIndex::record_key(const ojson& record) {
  if (!record.is_object()) return {};
  auto it = record.find("id");
  return it == record.end() ? std::string() : key(*it);
}

void ListIndex::rebuild_tree(size_t capacity) {
  tree_.assign(capacity + 1, 0);
  for (size_t i = 1; i <= capacity; ++i) {
    if (i <= alive_.size()) tree_[i] += alive_[i - 1];
    // i & (~i + 1) is the lowest set bit, so node 6 passes its finished sum on to node 8.
    size_t j = i + (i & (~i + 1));
    if (j <= capacity) tree_[j] += tree_[i];
  }
}

void ListIndex::rebuild(const ojson& list) {
  alive_.assign(list.size(), 1);
  rebuild_tree(std::max<size_t>(16, list.size() * 2));
  slots_by_key_.clear();
  for (size_t i = 0; i < list.size(); ++i) {
    std::string k = record_key(list[i]);
    if (!k.empty()) slots_by_key_[k].push_back(i);
  }
  live_ = list.size();
  built_ = true;
}

size_t ListIndex::position(size_t slot) const {
  long sum = 0;
  // Clearing the lowest bit each time, slot 6 adds tree_[6] and tree_[4], which cover slots 0 to
  // 5.
  for (size_t i = slot; i > 0; i -= i & (~i + 1)) sum += tree_[i];
  return size_t(sum);
}

void ListIndex::add(size_t slot, int delta) {
  for (size_t i = slot + 1; i < tree_.size(); i += i & (~i + 1)) tree_[i] += delta;
}

size_t ListIndex::push_slot() {
  size_t slot = alive_.size();
  alive_.push_back(1);
  // A tree for 16 slots has 17 entries, so the 17th slot forces a rebuild, which already counts it
  // from alive_.
  if (alive_.size() + 1 > tree_.size()) rebuild_tree(alive_.size() * 2);
  else add(slot, 1);
  return slot;
}

long ListIndex::first_slot(ojson& list, const std::string& k) {
  if (!current(list)) rebuild(list);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto it = slots_by_key_.find(k);
    if (it == slots_by_key_.end()) return -1;
    size_t slot = it->second.front();
    size_t p = position(slot);
    if (p < list.size() && record_key(list[p]) == k) return long(slot);
    rebuild(list);
  }
  return -1;
}

ojson* ListIndex::find(ojson& list, const ojson& id) {
  std::string k = key(id);
  if (k.empty()) return nullptr;
  long slot = first_slot(list, k);
  return slot < 0 ? nullptr : &list[position(size_t(slot))];
}

void ListIndex::appended(ojson& list) {
  if (!built_ || live_ + 1 != list.size()) {
    built_ = false;
    return;
  }
  size_t slot = push_slot();
  std::string k = record_key(list.back());
  if (!k.empty()) slots_by_key_[k].push_back(slot);
  ++live_;
}

bool ListIndex::remove_first(ojson& list, const ojson& id) {
  std::string k = key(id);
  if (k.empty()) return false;
  long found = first_slot(list, k);
  if (found < 0) return false;
  size_t slot = size_t(found);
  list.erase(list.begin() + long(position(slot)));
  alive_[slot] = 0;
  add(slot, -1);
  auto it = slots_by_key_.find(k);
  // first_slot returned the front of this queue, so this drops the same slot. An emptied queue
  // must go, because first_slot calls front() unchecked.
  it->second.pop_front();
  if (it->second.empty()) slots_by_key_.erase(it);
  --live_;
  return true;
}

}  // namespace qv
