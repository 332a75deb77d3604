#include "core/list_index.hpp"

#include <gtest/gtest.h>

#include <random>

#include "core/storage.hpp"

namespace qv {
namespace {

// The scan the index stands in for: the first record whose normalised id equals id's (a missing id
// names no record).
long scan(const ojson& list, const ojson& id) {
  ojson target = coerce_store_id(id);
  if (target.is_null()) return -1;
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].is_object() && coerce_store_id(list[i].value("id", ojson(nullptr))) == target) return long(i);
  return -1;
}

long found_at(const ojson& list, const ojson* p) { return p ? long(p - &list[0]) : -1; }

// Ids as the store meets them: integers, decimal text that normalises to the same integer, other
// text, and records without an id.
ojson random_id(std::mt19937& rng) {
  int n = int(rng() % 40);
  switch (rng() % 4) {
    case 0: return n;
    case 1: return std::to_string(n);
    case 2: return "k" + std::to_string(n);
    default: return n % 2 ? ojson(nullptr) : ojson(n + 1000);
  }
}

TEST(ListIndex, AgreesWithAScanThroughAppendsRemovalsAndOutsideChanges) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    std::mt19937 rng(seed);
    ojson list = ojson::array();
    ListIndex ix;
    for (int step = 0; step < 3000; ++step) {
      ojson id = random_id(rng);
      switch (rng() % 6) {
        case 0:
        case 1: {
          ojson rec = {{"label", step}};
          if (!id.is_null()) rec["id"] = id;
          list.push_back(rec);
          ix.appended(list);
          break;
        }
        case 2: {
          long want = scan(list, id);
          ASSERT_EQ(ix.remove_first(list, id), want >= 0) << "seed " << seed << " step " << step;
          break;
        }
        case 3:  // a list changed behind the index's back: a record removed outside it
          if (step % 50 == 0 && !list.empty()) list.erase(list.begin() + long(rng() % list.size()));
          break;
        default: {
          long want = scan(list, id);
          ASSERT_EQ(found_at(list, ix.find(list, id)), want) << "seed " << seed << " step " << step;
          ASSERT_EQ(ix.contains(list, id), want >= 0);
        }
      }
    }
  }
}

TEST(ListIndex, RemovingTheFirstOfDuplicatesKeepsTheRestInOrder) {
  ojson list = ojson::array();
  ListIndex ix;
  for (auto [id, label] : std::vector<std::pair<ojson, std::string>>{{5, "a"}, {"5", "b"}, {6, "c"}, {5, "d"}}) {
    list.push_back({{"id", id}, {"label", label}});
    ix.appended(list);
  }
  EXPECT_EQ((*ix.find(list, "5"))["label"], "a");
  EXPECT_TRUE(ix.remove_first(list, 5));
  EXPECT_EQ((*ix.find(list, 5))["label"], "b");
  EXPECT_TRUE(ix.remove_first(list, 5));
  EXPECT_EQ((*ix.find(list, 5))["label"], "d");
  EXPECT_EQ(list.size(), 2u);
  EXPECT_FALSE(ix.remove_first(list, 7));
  EXPECT_EQ(list.size(), 2u);
}

}  // namespace
}  // namespace qv
