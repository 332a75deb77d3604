/*
 * Exercises ApplicationStorage over an encrypted file in a temporary directory: saving, reading,
 * filtering, deleting, signals and the limits on nesting. StoreDir opens stores over one directory
 * with a chosen save and read kind, so several tests write through one store, call driver().sync()
 * and read back through a second. The sync matters because changes live in the first store's
 * memory until then. Where a test needs a list that ordinary saves would not produce, such as two
 * records with one id, it plants the list with low_set.
 */
#include "core/storage.hpp"

#include <gtest/gtest.h>

#include "core/crypto/rncryptor.hpp"
#include "core/files.hpp"
#include "core/json_io.hpp"
#include "core/signals.hpp"
#include "harness/sidecar.hpp"

namespace qv {
namespace {

struct StoreDir {
  qvtest::TempDir dir;
  std::shared_ptr<const RNCryptor> cipher =
      std::make_shared<const RNCryptor>("pw", std::string(8, '\x01'), std::string(8, '\x02'));
  // Each call builds a new store over the same directory and cipher, and deletion is the soft kind
  // throughout.
  std::unique_ptr<ApplicationStorage> open(SaveKind s = SaveKind::Plain, ReadKind r = ReadKind::Plain) {
    return std::make_unique<ApplicationStorage>(AppCommand{dir.path()}, cipher, s, r, DeleteKind::Soft);
  }
  // Reads what is on disk, not what an open store holds in memory, so sync() must come first.
  ojson file_doc() { return *parse_json(cipher->decrypt(*read_file(dir.path() / "storage"))); }
};

TEST(Store, CreateUpdateMovesToEndAndMarks) {
  StoreDir sd;
  auto st = sd.open();
  Tag a(ojson{{"label", "a"}}), b(ojson{{"label", "b"}});
  // A record without an id is created and gets its new id written back into the caller's object;
  // one that has an id is updated.
  st->save(a);
  st->save(b);
  ASSERT_TRUE(a.has_id());
  EXPECT_TRUE(a.id().is_number_unsigned() || a.id().is_number_integer());
  EXPECT_NE(a.id(), b.id());
  a.set_raw("remote_instance", {{"id", 40}, {"state", "synced"}, {"updated_at", nullptr}});
  a.set_label("a2");
  st->save(a);
  EXPECT_EQ(a.remote_instance()["state"], "updated");  // the caller's record shows the mark
  auto all = st->get_all_as<Tag>();
  ASSERT_EQ(all.size(), 2u);
  // An update takes the old record out and appends the new one, so [a, b] becomes [b, a2].
  EXPECT_EQ(all[0].label(), "b");
  EXPECT_EQ(all[1].label(), "a2");
  EXPECT_EQ(all[1].remote_instance()["state"], "updated");
  // update of an id that is not stored adds it under that id
  st->update(Tag(ojson{{"id", 99}, {"label", "new"}}));
  EXPECT_EQ(st->get_single_by_id_as<Tag>(99).label(), "new");
  st->driver().sync();
  auto reopened = sd.open();
  // The three are a2, b and the tag added under id 99.
  EXPECT_EQ(reopened->get_all(Tag::type()).size(), 3u);
  // create() accepts only a record without an id, and update() only one that has an id.
  EXPECT_THROW(st->create(Tag(ojson{{"id", 5}})), StorePreconditionError);
  EXPECT_THROW(st->update(Tag()), StorePreconditionError);
}

TEST(Store, SyncSaveKeepsSyncedMark) {
  StoreDir sd;
  auto st = sd.open(SaveKind::Sync);
  Tag t(ojson{{"label", "x"}, {"remote_instance", {{"id", 1}, {"state", "synced"}}}});
  st->save(t);
  // The first save creates and the second updates. A Plain store would turn the mark to "updated"
  // on the second.
  st->save(t);
  EXPECT_EQ(st->get_all_as<Tag>()[0].remote_instance()["state"], "synced");
}

TEST(Store, IdComparisonRules) {
  StoreDir sd;
  auto st = sd.open();
  // low_set writes the list as it stands, which lets two records share id 12.
  st->low_set("tag_set", ojson::array({{{"id", 12}, {"label", "first"}}, {{"id", 12}, {"label", "second"}}}));
  EXPECT_THROW(st->get_single_by_id(Tag::type(), 12), TooManyEntriesException);
  st->update(Tag(ojson{{"id", 12}, {"label", "third"}}));  // replaces only the first
  auto all = st->get_all_as<Tag>();
  ASSERT_EQ(all.size(), 2u);
  // The list [first, second] has become [second, third].
  EXPECT_EQ(all[0].label(), "second");
  // Lookups compare without conversion, so the text "12" does not find the number 12.
  EXPECT_THROW(st->get_single_by_id(Tag::type(), "12"), DoesNotExistException);
  // Zero counts as no id, so it is refused as a bad argument and not reported as a missing record.
  EXPECT_THROW(st->get_single_by_id(Tag::type(), 0), StorePreconditionError);
  st->delete_(Tag(ojson{{"id", " 12 "}}));  // removal normalises
  // Only one of the two records with id 12 goes: the earlier one, labelled second. The one
  // labelled third is still found below.
  EXPECT_EQ(st->get_all(Tag::type()).size(), 1u);
  EXPECT_THROW(st->get(Tag::type(), {{"label", "nope"}}), DoesNotExistException);
  EXPECT_EQ(Tag(st->get(Tag::type(), {{"label", "third"}})).label(), "third");
  EXPECT_THROW(st->filter(Tag::type(), {}), StorePreconditionError);
}

TEST(Store, DeletionsAreRememberedUntilConfirmed) {
  StoreDir sd;
  auto st = sd.open();
  Host never(ojson{{"label", "n"}});
  st->save(never);
  st->delete_(never);
  // This host never had a server id, so its deletion leaves nothing to remember.
  EXPECT_EQ(st->low_get("delete_sets"), ojson::object());  // the key is written even when empty
  Host pushed(ojson{{"label", "p"}, {"remote_instance", {{"id", 42}, {"state", "synced"}}}});
  st->save(pushed);
  Host other(ojson{{"label", "o"}, {"remote_instance", {{"id", 43}, {"state", "synced"}}}});
  st->save(other);
  st->delete_(pushed);
  st->delete_(other);
  st->delete_(Tag(ojson{{"id", 1}, {"remote_instance", {{"id", 5}}}}));
  // The sets hold server ids, not local ones. The tag was never stored here, yet its server id 5
  // is remembered.
  EXPECT_EQ(st->low_get("delete_sets"), (ojson{{"host_set", {42, 43}}, {"tag_set", {5}}}));
  st->confirm_delete({{"host_set", {42}}});
  // Only the confirmed id leaves its set; 43 stays until it is confirmed too.
  EXPECT_EQ(st->low_get("delete_sets"), (ojson{{"host_set", {43}}, {"tag_set", {5}}}));
  EXPECT_TRUE(st->get_all(Host::type()).empty());
  EXPECT_THROW(st->low_get("nothing"), std::out_of_range);
}

TEST(Store, ReferencesSavedAsIdsAndResolvedToAnyDepth) {
  StoreDir sd;
  auto st = sd.open();
  SshKey key(ojson{{"label", "k"}});
  st->save(key);
  Identity ident(ojson{{"label", "i"}, {"ssh_key", key.json()}});
  st->save(ident);
  SshConfig cfg(ojson{{"identity", ident.id()}});
  st->save(cfg);
  Group grp(ojson{{"label", "g"}});
  Host unsaved_group(ojson{{"label", "h"}, {"group", grp.json()}});
  // The nested group has no id yet, so there is nothing the reference could be turned into.
  EXPECT_THROW(st->save(unsaved_group), StorePreconditionError);
  st->save(grp);
  Host host(ojson{{"label", "h"}, {"group", grp.json()}, {"ssh_config", cfg.id()}});
  st->save(host);
  EXPECT_TRUE(host.group().is_object());  // the caller's record keeps the related record
  EXPECT_EQ(st->get_single_by_id_as<Host>(host.id()).group(), grp.id());
  Host none(ojson{{"label", "z"}, {"group", 0}});
  st->save(none);
  // Zero stands for no reference and is stored as it is.
  EXPECT_EQ(st->get_single_by_id_as<Host>(none.id()).group(), 0);
  // The dereferenced pointer gives save() an object it can write back to, which a temporary would
  // not. The text "7" is refused although it spells a number.
  EXPECT_THROW(st->save(*std::make_unique<Host>(ojson{{"group", "7"}})), StorePreconditionError);
  st->driver().sync();

  auto q = sd.open(SaveKind::Plain, ReadKind::Related);
  Host resolved = q->get_single_by_id_as<Host>(host.id());
  EXPECT_EQ(resolved.group()["label"], "g");
  // Three references are followed in turn: host to ssh_config, then to identity, then to ssh_key.
  EXPECT_EQ(resolved.ssh_config()["identity"]["ssh_key"]["label"], "k");
  EXPECT_EQ(q->filter_as<Host>({{"group.label", "g"}}).size(), 1u);
  // A Plain read leaves the group as an id, so group.label has nothing to match.
  EXPECT_TRUE(sd.open()->filter(Host::type(), {{"group.label", "g"}}).empty());

  // A dangling reference reads as an id through GetStrategy and fails the resolving read.
  st->update(TagHost(ojson{{"id", 1}, {"host", host.id()}, {"tag", 777}}));
  EXPECT_EQ(st->get_all_as<TagHost>()[0].tag(), 777);
  st->driver().sync();
  // One dangling reference fails the whole list read, not just the record that holds it.
  EXPECT_THROW(sd.open(SaveKind::Plain, ReadKind::Related)->get_all(TagHost::type()), DoesNotExistException);
}

TEST(Store, RelatedSaveStrategySavesChildrenFirst) {
  StoreDir sd;
  auto st = sd.open(SaveKind::Related);
  Group grp(ojson{{"label", "g"}});
  Host host(ojson{{"label", "h"}, {"group", grp.json()}});
  // The group has no id, which a Plain store would refuse. Here it is saved first, and the host
  // then stores the id it was given.
  st->save(host);
  auto groups = st->get_all_as<Group>();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(st->get_single_by_id_as<Host>(host.id()).group(), groups[0].id());
}

TEST(Store, GroupCyclesAreRefusedWithoutACrash) {
  StoreDir sd;
  auto st = sd.open();
  // update() is used because create() refuses a chosen id. It does not look the reference up, so
  // parent 2 may be named before it is stored.
  st->update(Group(ojson{{"id", 1}, {"label", "a"}, {"parent_group", 2}}));
  st->update(Group(ojson{{"id", 2}, {"label", "b"}, {"parent_group", 1}}));
  st->update(Group(ojson{{"id", 3}, {"label", "self"}, {"parent_group", 3}}));
  st->update(Group(ojson{{"id", 4}, {"label", "ok"}}));
  st->update(Group(ojson{{"id", 5}, {"label", "child"}, {"parent_group", 4}}));
  st->update(Host(ojson{{"id", 10}, {"group", 1}}));
  st->driver().sync();
  auto q = sd.open(SaveKind::Plain, ReadKind::Related);
  // Group 1 is being resolved, then its parent 2, whose parent 1 is already on the path, so the
  // read throws instead of going round.
  EXPECT_THROW(q->get_single_by_id(Group::type(), 1), DoesNotExistException);
  EXPECT_THROW(q->get_single_by_id(Group::type(), 3), DoesNotExistException);
  // The host is not part of the cycle, but its group is, and that is enough to fail the read.
  EXPECT_THROW(q->get_single_by_id(Host::type(), 10), DoesNotExistException);
  EXPECT_EQ(q->get_single_by_id_as<Group>(5).parent_group()["label"], "ok");
}

// A parent chain far longer than any the writers make is cut at the bound, at every link, without
// exhausting the stack: the record MAX_RELATION_DEPTH deep reads without its parent, and a list of
// every group of the chain is read whole, each group with its own parent.
TEST(Store, LongGroupChainsAreCutAtTheBound) {
  const int max = int(MAX_RELATION_DEPTH);
  // With a bound of 32 the chains have 20000, 200, 33 and 32 groups: far past it, past it, one
  // past it and exactly on it.
  for (int links : {20000, 200, max + 1, max}) {
    StoreDir sd;
    {
      auto st = sd.open();
      ojson groups = ojson::array();
      for (int i = 1; i <= links; ++i) {
        ojson g = {{"id", i}, {"label", "g" + std::to_string(i)}};
        // Group 1 is the root and each later group names the one before it, so group n has n - 1
        // ancestors.
        if (i > 1) g["parent_group"] = i - 1;
        groups.push_back(std::move(g));
      }
      st->low_set("group_set", std::move(groups));
      st->low_set("host_set", ojson::array({{{"id", 1}, {"label", "h"}, {"group", links}}}));
      st->driver().sync();
    }
    auto q = sd.open(SaveKind::Plain, ReadKind::Related);
    // depth_and_last: how many groups a read nests, and the label of the deepest one.
    auto depth_and_last = [](ojson g) {
      int depth = 1;
      while (g["parent_group"].is_object()) {
        // The parent is copied out first because it is part of the value being overwritten.
        g = ojson(g["parent_group"]);
        ++depth;
      }
      // A cut reference was set to null, while a root has no such key and operator[] adds it as
      // null, so both ends look alike.
      EXPECT_TRUE(g["parent_group"].is_null());
      return std::pair{depth, g["label"].get<std::string>()};
    };
    for (int id : {links, links / 2 + 1, std::min(links, max + 1), max}) {
      auto [depth, last] = depth_and_last(q->get_single_by_id_as<Group>(id).json());
      EXPECT_EQ(depth, std::min(id, max)) << links << "/" << id;
      // For id 200 the nested groups run from 200 down to 200 - 32 + 1 = 169. For id 17 the whole
      // chain fits and ends at g1.
      EXPECT_EQ(last, "g" + std::to_string(id - std::min(id, max) + 1)) << links << "/" << id;
    }
    Host h = q->get_single_by_id_as<Host>(1);
    EXPECT_EQ(depth_and_last(h.group()).first, std::min(links, max - 1)) << links;  // the host is one of the records
    if (links > 1000) continue;  // each resolving read scans the list: a whole list of 20,000 is left out
    auto all = q->get_all(Group::type());
    ASSERT_EQ(all.size(), size_t(links));
    // Records are resolved one after another, so traces of an earlier one left on the path would
    // show here as a missing parent or an exception.
    for (int i = 2; i <= links; ++i) EXPECT_EQ(all[i - 1].get("parent_group")["id"], i - 1) << links << "/" << i;
  }
}

TEST(Store, NewIdsAreNeverZeroNorInUse) {
  StoreDir sd;
  auto st = sd.open();
  std::set<uint64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    Tag t;
    st->create(t);
  }
  for (auto& t : st->get_all_as<Tag>()) {
    ASSERT_TRUE(t.id().is_number_integer());
    uint64_t id = t.id().get<uint64_t>();
    EXPECT_NE(id, 0u);
    // An id must fit in 32 bits, so it is at most 4294967295.
    EXPECT_LE(id, 0xffffffffull);
    EXPECT_TRUE(seen.insert(id).second) << "duplicate id " << id;
  }
}

TEST(Store, UnknownKeysAndKeyOrderSurviveLoadAndSave) {
  StoreDir sd;
  std::string text =
      R"({"zzz_top":{"b":1,"a":2},"host_set":[{"notes":"n","id":1,"colour":"red","label":"x","remote_instance":null},)"
      R"({"id":2,"label":"y"}],"tag_set":[]})";
  write_small_file(sd.dir.path() / "storage", sd.cipher->encrypt(text));
  auto st = sd.open();
  Host y = st->get_single_by_id_as<Host>(2);
  y.set_label("y2");
  st->save(y);
  Host loaded = st->get_single_by_id_as<Host>(1);
  EXPECT_EQ(loaded.get("colour"), "red");
  st->driver().sync();
  // The changed host was already last, so moving it to the end alters no order. The one difference
  // from the input is the label y2.
  EXPECT_EQ(dump_compact(sd.file_doc()),
            R"({"zzz_top":{"b":1,"a":2},"host_set":[{"notes":"n","id":1,"colour":"red","label":"x","remote_instance":null},)"
            R"({"id":2,"label":"y2"}],"tag_set":[]})");
}

// A stored record nested deeper than any JSON the backend reads is refused as a store that is not
// JSON, never followed down; the file is left as it was.
TEST(Store, DeeplyNestedRecordIsRefusedWithoutACrash) {
  // The arrays sit inside the outer object, the list and the record, which adds 3 levels: 62
  // arrays make 65 and are refused, while the 61 below make 64 and are read.
  for (size_t depth : {size_t(62), size_t(100000)}) {
    StoreDir sd;
    std::string text = R"({"host_set":[{"id":1,"notes":)" + std::string(depth, '[') + std::string(depth, ']') + "}]}";
    std::string sealed = sd.cipher->encrypt(text);
    write_small_file(sd.dir.path() / "storage", sealed);
    EXPECT_THROW(sd.open(), StoreFormatError) << depth;
    EXPECT_EQ(*read_file(sd.dir.path() / "storage"), sealed);
  }
  StoreDir sd;
  write_small_file(sd.dir.path() / "storage", sd.cipher->encrypt(R"({"host_set":[{"id":1,"notes":)" + std::string(61, '[') +
                                                                   std::string(61, ']') + "}]}"));
  EXPECT_EQ(sd.open()->get_all(Host::type()).size(), 1u);
}

TEST(Store, SignalsAreSentAroundChanges) {
  StoreDir sd;
  auto st = sd.open();
  std::vector<std::string> seen;
  std::vector<int> ids;
  for (auto* name : {signals::PRE_CREATE, signals::POST_CREATE, signals::PRE_UPDATE, signals::POST_UPDATE,
                     signals::PRE_DELETE, signals::POST_DELETE})
    ids.push_back(signals::connect(name, [&seen, name](const std::string& sender, const AppCommand& cmd, const Model&) {
      seen.push_back(std::string(name) + ":" + sender);
    }));
  Tag t;
  st->save(t);
  // The first save gave the tag its id, so this one is an update and sends the update signals.
  st->save(t);
  st->delete_(t);
  // The handlers hold a reference to the local vector, so they must be disconnected before it goes
  // out of scope.
  for (int id : ids) signals::disconnect(id);
  // With the handlers gone this save must add nothing to the six entries.
  st->save(*std::make_unique<Tag>());
  EXPECT_EQ(seen, (std::vector<std::string>{"pre-create-instance:Tag", "post-create-instance:Tag",
                                            "pre-update-instance:Tag", "post-update-instance:Tag",
                                            "pre-delete-instance:Tag", "post-delete-instance:Tag"}));
}

}  // namespace
}  // namespace qv
