#include "cloud/transformers.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "core/logging.hpp"
#include "core/models_terminal.hpp"
#include "core/pyrules.hpp"
#include "core/storage.hpp"
#include "vault/rules.hpp"

namespace qv::cloud {

namespace {

log::Logger logger() { return log::get("quorvane.sync"); }

// key_of: an id as a map key (ids compare exactly: 5 and "5" differ): its JSON text, an integer's
// digits written without the library's serializer (the same text; every look-up makes one).
std::string key_of(const ojson& id) {
  if (id.is_number_unsigned()) return std::to_string(id.get<uint64_t>());
  if (id.is_number_integer()) return std::to_string(id.get<int64_t>());
  return id.dump();
}

bool is_key_type(const RecordType& t) { return &t == &SshKey::type() || &t == &Identity::type(); }

// server_id_of: a stored record's server id, or null.
ojson server_id_of(const ojson& record) {
  auto it = record.find("remote_instance");
  if (it == record.end() || !it->is_object() || it->empty()) return nullptr;
  return it->value("id", ojson(nullptr));
}

bool has_remote(const ojson& record) {
  auto it = record.find("remote_instance");
  return it != record.end() && it->is_object() && !it->empty();
}

std::string state_of(const ojson& record) {
  if (!has_remote(record)) return "";
  const ojson& ri = record["remote_instance"];
  auto it = ri.find("state");
  return it != ri.end() && it->is_string() ? it->get<std::string>() : "";
}

// member_or_null: the member itself (no copy), or a null value.
const ojson& member_or_null(const ojson& o, const std::string& name) {
  static const ojson null_value;
  auto it = o.find(name);
  return it == o.end() ? null_value : *it;
}

// wire_id: a relation value or deleted id as a server id: an integer as itself, an object's `id`.
// Text, booleans and anything else are a malformed reply.
ojson wire_id(const ojson& v, const std::string& what) {
  if (v.is_number_integer()) return v;
  if (v.is_object()) {
    ojson id = member_or_null(v, "id");
    if (id.is_number_integer()) return id;
  }
  throw SyncFailure(what + " is neither a server id nor an object with one");
}

}  // namespace

ojson sort_groups(const ojson& entries) {
  // Each entry is placed in a pass, and within a pass in reply order, so the passes alone give the
  // order. The roots are pass 0 and their children pass 1. In a later pass k, an id placed for the
  // first time at position q places, in the same pass, its children after q in the reply (each of
  // them may do the same); at the end of the pass its children before q go to pass k + 1. Each id's
  // children are kept in reply order and taken from the back, so each entry is looked at once.
  const size_t n = entries.size();
  constexpr size_t UNPLACED = SIZE_MAX;
  struct Id {
    std::vector<size_t> children;  // entries naming this id as parent, reply order
    size_t left = 0;               // children[0, left) not taken yet
    size_t first_pass = UNPLACED;  // the pass in which an entry with this id was first placed
  };
  std::unordered_map<std::string, Id> ids;
  std::vector<std::string> id_of(n);
  std::vector<size_t> pass(n, UNPLACED);
  std::vector<size_t> work;  // entries placed in the current pass, not yet looked at
  for (size_t i = 0; i < n; ++i) {
    const ojson& e = entries[i];
    if (!e.is_object() || !e.contains("parent_group")) throw SyncFailure("group_set entry without parent_group");
    const ojson& p = e["parent_group"];
    if (!p.is_null() && !(p.is_object() && p.contains("id")))
      throw SyncFailure("group_set parent_group is neither null nor an object with id");
    id_of[i] = key_of(member_or_null(e, "id"));
    if (p.is_null()) {
      pass[i] = 0;
      work.push_back(i);
    } else {
      ids[key_of(p["id"])].children.push_back(i);
    }
  }
  for (auto& [k, id] : ids) id.left = id.children.size();
  size_t last_pass = 0;
  for (size_t k = 0; !work.empty(); ++k) {
    last_pass = k;
    std::vector<Id*> first_now;  // ids first placed in this pass
    while (!work.empty()) {
      size_t q = work.back();
      work.pop_back();
      auto it = ids.find(id_of[q]);
      if (it == ids.end()) continue;
      Id& id = it->second;
      if (id.first_pass == UNPLACED) {
        id.first_pass = k;
        first_now.push_back(&id);
      }
      if (id.first_pass != k || k == 0) continue;
      while (id.left > 0 && id.children[id.left - 1] > q) {
        size_t c = id.children[--id.left];
        pass[c] = k;
        work.push_back(c);
      }
    }
    for (Id* id : first_now) {
      for (size_t j = 0; j < id->left; ++j) {
        pass[id->children[j]] = k + 1;
        work.push_back(id->children[j]);
      }
      id->left = 0;
    }
  }
  std::vector<std::vector<size_t>> by_pass(last_pass + 1);
  std::vector<size_t> unplaced;
  for (size_t i = 0; i < n; ++i) (pass[i] == UNPLACED ? unplaced : by_pass[pass[i]]).push_back(i);
  ojson out = ojson::array();
  for (const auto& placed : by_pass)
    for (size_t i : placed) out.push_back(entries[i]);
  for (size_t i : unplaced) out.push_back(entries[i]);
  return out;
}

// Impl: one exchange's work over the store view, with the look-up tables it keeps up to date.
struct BulkTransformer::Impl {
  BulkTransformer& t;
  ApplicationStorage& st;
  ReplyKind kind = ReplyKind::Pull;
  // server id -> local ids, per set, in store order (built on first use, kept current).
  std::map<const RecordType*, std::unordered_map<std::string, std::vector<ojson>>> by_server;
  // Server ids of the reply's entries, per set.
  std::map<const RecordType*, std::unordered_set<std::string>> in_reply;
  // Server ids of entries set aside for the quarantine in this reply, per set.
  std::map<const RecordType*, std::unordered_set<std::string>> quarantined_ids;
  Applied applied;

  Impl(BulkTransformer& t) : t(t), st(t.storage_) {}

  bool carries(const RecordType& type) const {
    return std::find(t.carried_.begin(), t.carried_.end(), &type) != t.carried_.end();
  }

  // ---- store look-ups ----

  ojson* find_local(const RecordType& type, const ojson& local_id) { return st.find_stored(type, local_id); }

  std::unordered_map<std::string, std::vector<ojson>>& index(const RecordType& type) {
    auto it = by_server.find(&type);
    if (it != by_server.end()) return it->second;
    auto& idx = by_server[&type];
    for (const ojson& item : st.raw_list(type)) {
      if (!item.is_object()) continue;
      ojson sid = server_id_of(item);
      if (!sid.is_null()) idx[key_of(sid)].push_back(member_or_null(item, "id"));
    }
    return idx;
  }

  void forget(const RecordType& type, const ojson& sid, const ojson& local_id) {
    if (sid.is_null()) return;
    auto& idx = index(type);
    auto it = idx.find(key_of(sid));
    if (it == idx.end()) return;
    std::erase(it->second, local_id);
    if (it->second.empty()) idx.erase(it);
  }

  void remember(const RecordType& type, const ojson& sid, const ojson& local_id) {
    if (sid.is_null()) return;
    auto& ids = index(type)[key_of(sid)];
    if (std::find(ids.begin(), ids.end(), local_id) == ids.end()) ids.push_back(local_id);
  }

  // stored_by_server_id: the stored local record of the set with that server id (the first in store
  // order; the others are removed as duplicates), or null. Valid until the store changes.
  ojson* stored_by_server_id(const RecordType& type, const ojson& sid) {
    auto& idx = index(type);
    auto it = idx.find(key_of(sid));
    if (it == idx.end()) return nullptr;
    if (it->second.size() == 1) {
      if (ojson* item = find_local(type, it->second.front())) return item;
    }
    std::vector<ojson> ids = it->second;  // forget() changes the list
    ojson first_id;
    for (const ojson& lid : ids) {
      ojson* item = find_local(type, lid);
      if (!item) {
        forget(type, sid, lid);
        continue;
      }
      if (first_id.is_null()) {
        first_id = lid;
        continue;
      }
      logger()->warn("TooManyEntriesException para {} remote_id={} — limpando duplicatas", type.name, sid.dump());
      st.internal_delete(Model::wrap(type, *item));
      forget(type, sid, lid);
    }
    return first_id.is_null() ? nullptr : find_local(type, first_id);
  }

  // by_server_id: a copy of that record (stored_by_server_id), or none.
  std::optional<Model> by_server_id(const RecordType& type, const ojson& sid) {
    ojson* item = stored_by_server_id(type, sid);
    if (!item) return std::nullopt;
    return Model::wrap(type, *item);
  }

  // ---- applying entries ----

  struct Quarantine {};  // the entry goes to the quarantine

  // resolve: a received relation value as the local id of the target record, or null. A server id
  // that names no local record fails the exchange (the reply is inconsistent, and storing the
  // relation empty would silently move the record, a host out of its group say); one that names an
  // entry of this reply set aside for the quarantine sets this entry aside too.
  ojson resolve(const Field& f, const ojson& value, const Model& current) {
    const RecordType& target = f.target();
    if (!truthy(value)) return nullptr;
    if (!carries(target)) return current.get(f.name);
    ojson sid = wire_id(value, f.name);
    if (ojson* found = stored_by_server_id(target, sid)) return member_or_null(*found, "id");
    auto q = quarantined_ids.find(&target);
    if (q != quarantined_ids.end() && q->second.count(key_of(sid))) throw Quarantine{};
    auto held = in_reply.find(&target);
    if (held == in_reply.end() || !held->second.count(key_of(sid)))
      throw SyncFailure(current.type().name + "." + f.name + " names a server id with no local record");
    // Held by the reply but not applied yet: only a group whose parents form a loop, applied after
    // every placeable group; the loop is broken here.
    logger()->warn("{}.{}: remote_id={} ainda não aplicado — relação gravada vazia", current.type().name, f.name,
                   sid.dump());
    return nullptr;
  }

  // named_parents: the ids (as keys) that some stored group may name as its parent: those the
  // store's groups name when first needed, and every parent this exchange sets. It never shrinks, so
  // it may hold too many, never too few.
  std::optional<std::unordered_set<std::string>> named_parents;

  std::unordered_set<std::string>& parents_named() {
    if (!named_parents) {
      named_parents.emplace();
      for (const ojson& item : st.raw_list(Group::type())) {
        if (!item.is_object()) continue;
        ojson up = member_or_null(item, "parent_group");
        if (up.is_object()) up = member_or_null(up, "id");
        if (!empty_id(up)) named_parents->insert(key_of(coerce_store_id(up)));
      }
    }
    return *named_parents;
  }

  // closes_cycle: whether making parent the parent of group would close a loop of parents. The walk
  // follows stored parents and stops at any repeat, whatever the store holds. It is skipped where no
  // new loop can close: the group keeps the parent it has, or no group names it as its parent (a
  // chain of new groups applied parents first), so that a long chain costs no walk per link.
  bool closes_cycle(const Model& group, const ojson& parent) {
    if (!group.has_id() || parent.is_null()) return false;
    ojson self = coerce_store_id(group.id());
    if (const ojson* stored = find_local(Group::type(), self)) {
      ojson was = member_or_null(*stored, "parent_group");
      if (was.is_object()) was = member_or_null(was, "id");
      if (!empty_id(was) && coerce_store_id(was) == coerce_store_id(parent)) return false;
    }
    if (coerce_store_id(parent) == self) return true;
    if (!parents_named().count(key_of(self))) return false;
    std::unordered_set<std::string> seen;
    ojson at = coerce_store_id(parent);
    while (!at.is_null() && seen.insert(key_of(at)).second) {
      if (at == self) return true;
      ojson* rec = find_local(Group::type(), at);
      if (!rec) return false;
      ojson up = member_or_null(*rec, "parent_group");
      if (up.is_object()) up = member_or_null(up, "id");
      at = empty_id(up) ? ojson(nullptr) : coerce_store_id(up);
    }
    return false;
  }

  // initialize: the record an entry without a local match becomes: it takes the entry's local_id
  // (none without one). A local id held by another record gives a fresh one, except on the reply of
  // a push, where the holder is the very record this exchange sent without a server instance. Local
  // ids are integers: any other local_id (a text that is no number, a fraction, a flag) names no
  // record this store sent, and taking it would leave a record no relation can name.
  Model initialize(const RecordType& type, const ojson& entry) {
    Model rec(type);
    ojson lid = member_or_null(entry, "local_id");
    if (lid.is_string()) lid = coerce_id(lid);
    if (empty_id(lid) || !lid.is_number_integer()) return rec;
    if (ojson* holder = find_local(type, lid)) {
      bool ours = kind == ReplyKind::PushReply && !has_remote(*holder) &&
                  t.sent_new_.count({type.set_name, key_of(coerce_store_id(lid))});
      if (ours) return Model::wrap(type, *holder);
      st.generate_id(rec);
      return rec;
    }
    rec.set_id(lid);
    return rec;
  }

  void apply_entry(const RecordType& type, const ojson& entry) {
    if (!entry.is_object()) throw SyncFailure(type.set_name + " entry is not an object");
    if (!entry.contains("id") || !(entry["id"].is_number_integer() || entry["id"].is_string()))
      throw SyncFailure(type.set_name + " entry without id");
    const ojson sid = entry["id"];
    for (const auto& f : type.fields)
      if (f.kind == FieldKind::Reference && carries(f.target()) && !entry.contains(f.name))
        throw SyncFailure(type.set_name + " entry without " + f.name);

    if (kind == ReplyKind::Pull && pending_deletion(type, sid)) return;
    std::optional<Model> found = by_server_id(type, sid);
    if (found && kind == ReplyKind::Pull && state_of(found->json()) == "updated") return;
    Model rec = found ? std::move(*found) : initialize(type, entry);

    try {
      for (const auto& f : type.fields) {
        if (f.kind == FieldKind::Reference) {
          ojson local = resolve(f, member_or_null(entry, f.name), rec);
          if (&type == &Group::type() && f.name == "parent_group") {
            if (closes_cycle(rec, local)) {
              logger()->warn("Group remote_id={}: o pai remote_id={} fecharia um ciclo — gravado sem pai", sid.dump(),
                             wire_id(entry[f.name], f.name).dump());
              local = nullptr;
            }
            if (!local.is_null()) parents_named().insert(key_of(coerce_store_id(local)));
          }
          rec.set_raw(f.name, local);
        } else {
          rec.set(f.name, entry.contains(f.name) ? entry[f.name] : f.default_value);
        }
      }
      ojson ri = ojson::object();
      ri["id"] = sid;
      ri["state"] = entry.contains("state") ? entry["state"] : ojson("synced");
      ri["updated_at"] = member_or_null(entry, "updated_at");
      rec.set_raw("remote_instance", ri);
      t.crypto_.decrypt(rec, kind == ReplyKind::PushReply ? &t.sealed_ : nullptr);
    } catch (const Quarantine&) {
      set_aside(type, entry, sid);
      return;
    } catch (const CryptorException&) {
      set_aside(type, entry, sid);
      return;
    }

    ojson old_id = rec.id();
    // A record the reply returns keeps its place: were it moved to the end, every record the reply
    // does not return (one written since the last push, one changed and not pushed yet) would end
    // up ahead of all the others.
    st.save(rec, Place::Kept);
    if (!old_id.is_null() && old_id != rec.id()) forget(type, sid, old_id);
    remember(type, sid, rec.id());
    if (&type == &TagHost::type() && (empty_id(rec.get("tag")) || empty_id(rec.get("host")))) {
      st.internal_delete(rec);
      forget(type, sid, rec.id());
    }
  }

  void set_aside(const RecordType& type, const ojson& entry, const ojson& sid) {
    applied.quarantined.emplace_back(type.set_name, entry);
    quarantined_ids[&type].insert(key_of(sid));
  }

  // pending: the delete sets as they were before the reply (the deletions not pushed yet).
  ojson pending = ojson::object();

  bool pending_deletion(const RecordType& type, const ojson& sid) const {
    auto it = pending.find(type.set_name);
    if (it == pending.end() || !it->is_array()) return false;
    return std::find(it->begin(), it->end(), sid) != it->end();
  }

  // ---- deletions ----

  // cascade_delete: deletes a record through the store (its server id joins the delete sets) with
  // the vault's cascades: tag links and forwarding rules of a host or tag go with it, a host's own
  // SSH settings (and a group's, when nothing else uses them) go too, and every other reference to it
  // is cleared, marking that record "updated" so the next push sends the change.
  void cascade_delete(const Model& rec) {
    const RecordType& type = rec.type();
    ojson lid = coerce_store_id(rec.id());
    st.delete_(rec);
    forget(type, server_id_of(rec.json()), rec.id());
    ++applied.deleted;

    for (const RecordType* dep : record_types()) {
      for (const auto& f : dep->fields) {
        if (f.kind != FieldKind::Reference || &f.target() != &type) continue;
        bool link = dep == &TagHost::type() || dep == &PFRule::type();
        std::vector<ojson> doomed;
        for (ojson& item : st.raw_list(*dep)) {
          if (!item.is_object() || empty_id(member_or_null(item, f.name))) continue;
          if (coerce_store_id(member_or_null(item, f.name)) != lid) continue;
          if (link) {
            doomed.push_back(item);
          } else {
            item[f.name] = nullptr;
            mark_updated(item);
          }
        }
        for (const ojson& d : doomed) cascade_delete(Model::wrap(*dep, d));
      }
    }
    if (&type == &Host::type()) clear_jump_references(rec);
    if (&type == &Host::type() || &type == &Group::type()) {
      ojson cfg = rec.get("ssh_config");
      if (!empty_id(cfg) && !config_in_use(cfg))
        if (ojson* c = find_local(SshConfig::type(), cfg)) cascade_delete(Model::wrap(SshConfig::type(), *c));
    }
  }

  static void mark_updated(ojson& item) {
    if (has_remote(item)) item["remote_instance"]["state"] = "updated";
  }

  bool config_in_use(const ojson& cfg) {
    ojson id = coerce_store_id(cfg);
    for (const RecordType* type : {&Host::type(), &Group::type()})
      for (const ojson& item : st.raw_list(*type))
        if (item.is_object() && !empty_id(member_or_null(item, "ssh_config")) &&
            coerce_store_id(item["ssh_config"]) == id)
          return true;
    return false;
  }

  // clear_jump_references: SSH settings whose jump host reference names the deleted host lose it.
  void clear_jump_references(const Model& host) {
    ojson lid = coerce_store_id(host.id());
    auto sid = vault_writer::server_id_text(host.json());
    for (ojson& item : st.raw_list(SshConfig::type())) {
      if (!item.is_object()) continue;
      auto ref = vault_writer::parse_host_ref(member_or_null(item, "proxy_jump"));
      bool hit = (ref.kind == vault_writer::ParsedHostRef::Local && ojson(ref.local_id) == lid) ||
                 (ref.kind == vault_writer::ParsedHostRef::Server && sid && ref.server_id == *sid);
      if (!hit) continue;
      item["proxy_jump"] = "";
      mark_updated(item);
    }
  }

  void apply_deleted_sets(const ojson& deleted_sets) {
    std::vector<const RecordType*> order(t.carried_.rbegin(), t.carried_.rend());
    for (const RecordType* type : order) {
      const ojson& ids = member_or_null(deleted_sets, type->set_name);
      if (ids.is_null()) continue;
      if (!ids.is_array()) throw SyncFailure("deleted_sets." + type->set_name + " is not a list");
      for (const ojson& v : ids) {
        if (!truthy(v)) continue;
        ojson sid = wire_id(v, "deleted id");
        if (auto found = by_server_id(*type, sid)) cascade_delete(*found);
      }
    }
    // Confirm the whole object: ids given as objects count by their `id`.
    ojson confirmed = ojson::object();
    for (auto it = deleted_sets.begin(); it != deleted_sets.end(); ++it) {
      if (!it->is_array()) {
        confirmed[it.key()] = *it;
        continue;
      }
      ojson ids = ojson::array();
      for (const ojson& v : *it) ids.push_back(v.is_object() && v.contains("id") ? v["id"] : v);
      confirmed[it.key()] = ids;
    }
    st.confirm_delete(confirmed);
  }

  // ---- building a request ----

  // check_relations: every relation of every record of the carried sets, followed through the
  // related records' own relations, names a stored record. Iterative, and each record is visited
  // once, so nothing stored (a loop of parents included) can make it run away.
  void check_relations(const std::map<const RecordType*, std::unordered_map<std::string, const ojson*>>& local) {
    std::unordered_set<std::string> seen;
    std::vector<std::pair<const RecordType*, const ojson*>> todo;
    for (const RecordType* type : t.carried_)
      for (const auto& [k, rec] : local.at(type)) todo.emplace_back(type, rec);
    while (!todo.empty()) {
      auto [type, rec] = todo.back();
      todo.pop_back();
      if (!seen.insert(type->set_name + "/" + key_of(coerce_store_id(member_or_null(*rec, "id")))).second) continue;
      for (const auto& f : type->fields) {
        if (f.kind != FieldKind::Reference) continue;
        ojson v = member_or_null(*rec, f.name);
        if (v.is_object()) v = member_or_null(v, "id");
        if (empty_id(v)) continue;
        const auto& targets = local.at(&f.target());
        auto hit = targets.find(key_of(coerce_store_id(v)));
        if (hit == targets.end())
          throw SyncFailure(type->name + "." + f.name + " names a record that does not exist");
        todo.emplace_back(&f.target(), hit->second);
      }
    }
  }

  ojson entry_for(const RecordType& type, const ojson& stored,
                  const std::map<const RecordType*, std::unordered_map<std::string, const ojson*>>& local) {
    Model rec = Model::wrap(type, stored);
    t.crypto_.encrypt(rec, &t.sealed_);
    ojson e = ojson::object();
    for (const auto& f : type.fields) {
      ojson v = rec.get(f.name);
      if (f.kind != FieldKind::Reference) {
        e[f.name] = v;
        continue;
      }
      if (!carries(f.target())) continue;
      if (v.is_object()) v = member_or_null(v, "id");
      if (empty_id(v)) {
        e[f.name] = nullptr;
        continue;
      }
      const ojson& related = *local.at(&f.target()).at(key_of(coerce_store_id(v)));
      ojson rsid = server_id_of(related);
      if (!empty_id(rsid)) e[f.name] = rsid;
      else e[f.name] = f.target().set_name + "/" + str_of(member_or_null(related, "id"));
    }
    if (rec.has_remote()) {
      ojson ri = rec.remote_instance();
      e["id"] = member_or_null(ri, "id");
      e["state"] = member_or_null(ri, "state");
      e["updated_at"] = member_or_null(ri, "updated_at");
    }
    e["local_id"] = rec.id();
    return e;
  }
};

BulkTransformer::BulkTransformer(ApplicationStorage& storage, const CryptoController& crypto,
                                 const AccountManager& accounts)
    : storage_(storage), crypto_(crypto) {
  bool keys = accounts.get_settings().synchronize_key;
  for (const RecordType* type : record_types())
    if (keys || !is_key_type(*type)) carried_.push_back(type);
}

ojson BulkTransformer::to_payload(const std::string& last_synced) {
  Impl impl(*this);
  sent_new_.clear();
  sealed_.clear();
  // Every list exists before any pointer into the document is taken (adding one moves the others).
  for (const RecordType* type : record_types()) storage_.raw_list(*type);
  std::map<const RecordType*, std::unordered_map<std::string, const ojson*>> local;
  for (const RecordType* type : record_types()) {
    auto& m = local[type];
    for (const ojson& item : storage_.raw_list(*type))
      if (item.is_object()) m.emplace(key_of(coerce_store_id(member_or_null(item, "id"))), &item);
  }
  impl.check_relations(local);

  ojson payload = ojson::object();
  payload["last_synced"] = last_synced;
  const ojson& doc = storage_.driver().contents();
  auto ds = doc.find(DeleteSets::SET_NAME);
  payload["delete_sets"] = ds != doc.end() && ds->is_object() ? *ds : ojson::object();
  for (const RecordType* type : carried_) {
    ojson list = ojson::array();
    for (const ojson& item : storage_.raw_list(*type)) {
      if (!item.is_object()) continue;
      std::string state = state_of(item);
      if (has_remote(item) && state != "created" && state != "updated") continue;
      list.push_back(impl.entry_for(*type, item, local));
      if (!has_remote(item)) sent_new_.insert({type->set_name, key_of(coerce_store_id(member_or_null(item, "id")))});
    }
    payload[type->set_name] = std::move(list);
  }
  return payload;
}

Applied BulkTransformer::to_model(const ojson& reply, ReplyKind kind) {
  if (!reply.is_object()) throw SyncFailure("bulk reply is not an object");
  auto now = reply.find("now");
  if (now == reply.end() || !now->is_string() || now->get_ref<const std::string&>().empty())
    throw SyncFailure("bulk reply without now");
  ojson deleted = member_or_null(reply, "deleted_sets");
  if (deleted.is_null()) deleted = ojson::object();
  if (!deleted.is_object()) throw SyncFailure("deleted_sets is not an object");

  Impl impl(*this);
  impl.kind = kind;
  impl.pending = storage_.deleter().get_delete_sets().json();
  impl.applied.last_synced = now->get<std::string>();
  for (const RecordType* type : carried_) {
    const ojson& entries = member_or_null(reply, type->set_name);
    if (!entries.is_array()) continue;
    for (const ojson& e : entries)
      if (e.is_object() && e.contains("id")) impl.in_reply[type].insert(key_of(e["id"]));
  }
  for (const RecordType* type : carried_) {
    const ojson& entries = member_or_null(reply, type->set_name);
    if (entries.is_null()) continue;
    if (!entries.is_array()) throw SyncFailure(type->set_name + " is not a list");
    if (type == &Group::type()) {
      for (const ojson& entry : sort_groups(entries)) impl.apply_entry(*type, entry);
    } else {
      for (const ojson& entry : entries) impl.apply_entry(*type, entry);
    }
  }
  impl.apply_deleted_sets(deleted);
  quarantine::record(storage_.driver().filename(), impl.applied.quarantined);
  return std::move(impl.applied);
}

}  // namespace qv::cloud
