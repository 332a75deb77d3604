/*
 * Creates, changes and deletes the vault's records: keys, identities, groups, tags, snippets,
 * forwarding rules, and hosts with their SSH settings. The writing operations work inside a Unit,
 * which holds STORE_LOCK and one save store; they look records up through its resolved view, where
 * relations are read as whole records, and write through its plain store. Input passes the
 * validators of vault/rules first or on the way, and a refusal leaves as a VaultError. An
 * operation may raise after it has already saved something in the unit, so the caller calls
 * commit() only once the operations have returned.
 */
#include "vault/writer.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "app/appenv.hpp"
#include "core/pyrules.hpp"
#include "core/storage.hpp"
#include "keys/keygen.hpp"
#include "core/params.hpp"

namespace qv::vault_writer {

namespace {

using Store = std::unique_ptr<ApplicationStorage>;

// rel: the local id a stored or resolved relation points at, or null.
ojson rel(const ojson& v) {
  // Relations arrive in two forms: a whole record from the resolved view, or a bare id from the
  // plain store. Both {"id": 4, "label": "g"} and 4 give 4, so callers can compare ids without
  // knowing which store was read.
  if (v.is_object()) {
    auto it = v.find("id");
    return it == v.end() ? ojson(nullptr) : *it;
  }
  return empty_id(v) ? ojson(nullptr) : v;
}

// get_or_404: the record of type T with the caller's id, read with its relations resolved.
template <class T>
T get_or_404(Unit& u, const ojson& raw_id) {
  // An id that param::id cannot read is answered like one that names no record.
  auto id = param::id(raw_id);
  if (!id) raise_not_found();
  try {
    return T(u.resolved().get_single_by_id(T::type(), *id));
  } catch (const DoesNotExistException&) {
    raise_not_found();
  } catch (const StorePreconditionError&) {
    // Both lookup failures become the same refusal, so the caller sees one not_found. Other
    // exceptions pass through.
    raise_not_found();
  }
}

// get_in: a record of the given store by exact id, or none.
std::optional<Model> get_in(ApplicationStorage& st, const RecordType& type, const ojson& id) {
  // An empty id is answered without asking the store, so callers can pass the result of rel()
  // directly, null included.
  if (empty_id(id)) return std::nullopt;
  try {
    return st.get_single_by_id(type, id);
  } catch (const DoesNotExistException&) {
    return std::nullopt;
  }
}

// host_names_of_configs: for each settings record, every host that uses it, by label, else address,
// else id.
ojson host_names_of_configs(ApplicationStorage& st, const std::vector<Model>& configs) {
  // Settings that no host uses add no name, so the list can be empty while the refusal built from
  // it still stands.
  ojson names = ojson::array();
  for (const Model& cfg : configs) {
    for (const Model& h : st.filter(Host::type(), {{"ssh_config", cfg.id()}})) {
      if (truthy(h.get("label"))) names.push_back(h.get("label"));
      else if (truthy(h.get("address"))) names.push_back(h.get("address"));
      else names.push_back(id_text(h.id()));
    }
  }
  return names;
}

// delete_unless_in_settings: refuses (in_use, naming the hosts) while an SshConfig's settings_field
// names the record; else looks it up and deletes it.
template <class T>
void delete_unless_in_settings(Unit& u, const ojson& raw_id, const char* settings_field) {
  auto id = param::id(raw_id);
  if (!id) raise_not_found();
  ApplicationStorage& st = u.store();
  // The use check comes before the lookup: an id that settings still name is refused as in use
  // even when its record is gone.
  auto configs = st.filter(SshConfig::type(), {{settings_field, *id}});
  if (!configs.empty()) raise_in_use("hosts", host_names_of_configs(st, configs));
  T rec = get_or_404<T>(u, raw_id);
  st.delete_(rec);
}

// stored: the record of type T as the unit now holds it, relations resolved.
template <class T>
T stored(Unit& u, const ojson& id) {
  return T(u.resolved().get_single_by_id(T::type(), id));
}

// save_stored: saves one record (new or changed) in the unit; the stored record.
template <class T>
T save_stored(Unit& u, T& rec) {
  u.store().save(rec);
  // The id is read after the save, the order the creators in this file keep for new records. The
  // second read replaces bare relation ids with their records for the answer.
  return stored<T>(u, rec.id());
}

// new_key_record: an SshKey with its label, private key text and public line.
SshKey new_key_record(const std::string& label, const std::string& private_key, const std::string& public_line) {
  SshKey key;
  key.set_label(label);
  key.set_private_key(private_key);
  key.set_public_key(public_line);
  return key;
}

// create_inline_key: generates the key of an inline `new_key` map and saves it in the unit.
ojson create_inline_key(Unit& u, const ojson& fields) {
  // The error field is "key.label", which tells the page that the inline key's label is meant and
  // not the label of the record around it.
  std::string label = require(param::member(fields, "label"), "key.label");
  keygen::KeyPair kp = keygen::generate(param::member(fields, "type"), label, bits_or_default(param::member(fields, "bits")), label);
  SshKey key = new_key_record(label, kp.private_key, kp.public_line);
  u.store().save(key);
  return key.id();
}

// build_identity: a new identity from its parameters, saved in the unit with any key it generates.
Identity build_identity(Unit& u, const ojson& p, bool default_visible) {
  std::string username = require(param::member(p, "username"), "username");
  std::string label = strip(param::text(p, "label"));
  // A blank label takes the username: username "root" with label "  " is stored with the label
  // "root".
  if (label.empty()) label = username;
  bool visible = param::flag(p, "is_visible", default_visible);
  ojson key_id = nullptr;
  // An existing key wins: when both ssh_key_id and new_key are given, no key is generated.
  if (param::non_null(p, "ssh_key_id")) key_id = get_or_404<SshKey>(u, param::member(p, "ssh_key_id")).id();
  else if (non_empty_map(p, "new_key")) key_id = create_inline_key(u, param::member(p, "new_key"));
  ojson password = param::non_null(p, "password") ? param::member(p, "password") : ojson("");
  // Called for its kind check alone; the result is dropped and the password is stored as sent,
  // without trimming. An inline key may already be saved in the unit when this throws.
  param::text(password);  // a password is text
  Identity ident;
  ident.set_label(label);
  ident.set_username(username);
  ident.set_password(password);
  ident.set_is_visible(visible);
  ident.set_ssh_key(key_id);
  u.store().save(ident);
  return ident;
}

// would_create_cycle: whether making start_id the parent of group_id closes a loop.
bool would_create_cycle(ApplicationStorage& st, const ojson& group_id, const ojson& start_id) {
  std::vector<ojson> visited;
  ojson cur = start_id;
  while (!empty_id(cur)) {
    // Walking up from the new parent and meeting the group itself means a loop: with 2 below 1,
    // moving 1 under 2 visits 2, then 1, and answers true. Meeting any other group twice means the
    // chain above already loops; that is refused too, and it also guarantees that the walk ends.
    if (cur == group_id || std::find(visited.begin(), visited.end(), cur) != visited.end()) return true;
    visited.push_back(cur);
    auto g = get_in(st, Group::type(), cur);
    // A parent that no longer exists ends the chain, so no loop can close through it.
    if (!g) return false;
    cur = rel(g->get("parent_group"));
  }
  return false;
}

// chain_depth: how many groups the chain from group id up to its root holds, the group itself
// counted; a missing parent or a repeat ends the walk.
size_t chain_depth(ApplicationStorage& st, const ojson& id) {
  std::set<std::string> seen;
  ojson cur = id;
  size_t depth = 0;
  // The set holds the JSON text of the coerced id, so that ids are compared in one form. A failed
  // insert is a repeat and stops the walk. With 1 as root, 2 below it and 3 below 2, the depth of
  // 3 is 3.
  while (!empty_id(cur) && seen.insert(coerce_store_id(cur).dump()).second) {
    auto g = get_in(st, Group::type(), cur);
    if (!g) break;
    ++depth;
    cur = rel(g->get("parent_group"));
  }
  return depth;
}

// subtree_height: how many groups the longest way down from group id holds, the group itself counted.
size_t subtree_height(ApplicationStorage& st, const ojson& id) {
  // Groups store only the link to their parent, so one pass over the raw records first turns the
  // links round into parent to children.
  std::map<std::string, std::vector<std::string>> children;
  for (const ojson& g : st.raw_list(Group::type())) {
    if (!g.is_object()) continue;
    ojson parent = rel(g.value("parent_group", ojson(nullptr)));
    if (!parent.is_null()) children[coerce_store_id(parent).dump()].push_back(coerce_store_id(g.value("id", ojson(nullptr))).dump());
  }
  std::set<std::string> seen;
  // The walk goes down one level at a time, and each non-empty level adds one to the height. A
  // group with a child and a grandchild gives the levels {g}, {c}, {d} and height 3; a group
  // without children gives 1.
  std::vector<std::string> level = {coerce_store_id(id).dump()};
  seen.insert(level.front());
  size_t height = 0;
  while (!level.empty()) {
    ++height;
    std::vector<std::string> next;
    for (const std::string& k : level)
      for (const std::string& c : children[k])
        if (seen.insert(c).second) next.push_back(c);
    level = std::move(next);
  }
  return height;
}

// reconcile_tags: makes the host's tag links exactly the wanted tags (each once).
void reconcile_tags(ApplicationStorage& st, const ojson& host_id, const ojson& tag_ids) {
  // Collects the wanted ids first, coerced and without nulls or repeats, so that they compare
  // equal to stored ids. A null list leaves this empty, which removes all of the host's links.
  std::vector<ojson> wanted;
  if (!tag_ids.is_null()) {
    if (!tag_ids.is_array()) throw std::invalid_argument("tag_ids is not a list");
    for (const ojson& t : tag_ids) {
      if (t.is_null()) continue;
      ojson id = coerce_id(t);
      if (std::find(wanted.begin(), wanted.end(), id) == wanted.end()) wanted.push_back(id);
    }
  }
  // All wanted tags are looked up before the first link is touched, so an unknown tag is refused
  // while the links are still as they were.
  for (const ojson& id : wanted)
    if (!get_in(st, Tag::type(), id)) raise_not_found();
  std::vector<ojson> kept;
  for (const Model& link : st.filter(TagHost::type(), {{"host", host_id}})) {
    ojson tag = rel(link.get("tag"));
    // A link stays only if its tag is wanted and no earlier link to the same tag was kept. With
    // links to 1, 2, 2 and wanted 2, 3, the link to 1 and the second link to 2 are deleted, and
    // one to 3 is added below.
    bool keep = !tag.is_null() && std::find(wanted.begin(), wanted.end(), tag) != wanted.end() &&
                std::find(kept.begin(), kept.end(), tag) == kept.end() && get_in(st, Tag::type(), tag);
    if (keep) kept.push_back(tag);
    else st.delete_(link);
  }
  for (const ojson& id : wanted) {
    if (std::find(kept.begin(), kept.end(), id) != kept.end()) continue;
    TagHost link;
    link.set_host(host_id);
    link.set_tag(id);
    st.save(link);
  }
}

// resolve_jump_ref: the HostRef for a jump host id; edited_id refuses a host naming itself.
std::string resolve_jump_ref(Unit& u, const ojson& jump_host_id, const ojson& edited_id) {
  // Null and the empty text both mean no jump host, which is stored as an empty reference.
  if (jump_host_id.is_null() || (jump_host_id.is_string() && jump_host_id.get_ref<const std::string&>().empty()))
    return "";
  // The id is coerced before the comparison, so that its form in the request does not hide a
  // match. A host being created passes null here, since it has no id yet that the request could
  // name.
  if (!edited_id.is_null() && coerce_id(jump_host_id) == edited_id) raise_validation("jump_host_id", "self_reference");
  Host jump = get_or_404<Host>(u, jump_host_id);
  return host_ref_for(jump.json());
}

// apply_pfrule_fields: validates the rule members present in p against the type in force and sets them.
void apply_pfrule_fields(PFRule& rule, const ojson& p, const std::string& type, bool creating) {
  // On creation each member is validated even when absent, so required ones are refused if
  // missing. On a change, absent members keep their stored value, but a member sent as null counts
  // as present: a null local_port is refused.
  auto want = [&](const char* k) { return creating || param::present(p, k); };
  if (want("label")) rule.set_label(require(param::member(p, "label"), "label"));
  if (want("bound_address")) rule.set_bound_address(validate_pf_bind(param::member(p, "bound_address"), type));
  if (want("hostname")) rule.set_hostname(validate_pf_hostname(param::member(p, "hostname"), type));
  if (want("local_port")) rule.set_local_port(validate_pf_port(param::member(p, "local_port"), "local_port"));
  if (want("remote_port")) rule.set_remote_port(validate_pf_port(param::member(p, "remote_port"), "remote_port"));
}

}  // namespace

// ---- the writing unit ----

Unit::Unit()
    : lock_(STORE_LOCK),
      store_(make_save_storage()),
      resolved_(std::make_unique<ApplicationStorage>(*store_, SaveKind::Plain, ReadKind::Related)) {}

Unit::~Unit() = default;

// The one place in this file that syncs the driver, so several operations can share a unit and be
// written together. Call it after the last of them has returned: one that raised may have left
// part of its saves in the store.
void Unit::commit() { store_->driver().sync(); }

// ---- keys ----

KeyCreated create_key_imported(Unit& u, const ojson& label_v, const ojson& private_key_v, const ojson& public_key_v,
                               const ojson& passphrase_v) {
  std::string label = require(label_v, "label");
  std::string private_key = param::text(private_key_v);
  // Only the check uses the trimmed text; the private key is stored exactly as it was sent.
  if (strip(private_key).empty()) raise_validation("private_key");
  // The key is read with its passphrase to get its public line, blob and fingerprint. The
  // passphrase itself is not stored.
  keygen::Described d = keygen::describe(private_key, param::text(passphrase_v));
  std::string line = strip(param::text(public_key_v));
  if (line.empty()) {
    // No public line was given, so the one derived from the private key is used.
    line = d.public_line;
  } else {
    std::string blob;
    // A given public line must hold the same key blob as the private key; otherwise the record
    // would pair two different keys. The line is then kept as given, trimmed, and not replaced by
    // the derived one.
    if (!keygen::public_line_blob(line, blob) || blob != d.blob) raise_validation("public_key");
  }
  SshKey key = new_key_record(label, private_key, line);
  u.store().save(key);
  return {key.id(), line, d.fingerprint};
}

KeyCreated create_key_generated(Unit& u, const ojson& label_v, const ojson& key_type, const ojson& bits) {
  std::string label = require(label_v, "label");
  keygen::KeyPair kp = keygen::generate(key_type, label, bits_or_default(bits), label);
  SshKey key = new_key_record(label, kp.private_key, kp.public_line);
  u.store().save(key);
  // Line and fingerprint come straight from the generated pair, so the new key need not be parsed
  // again.
  return {key.id(), kp.public_line, kp.fingerprint};
}

void delete_key(Unit& u, const ojson& key_id) {
  auto id = param::id(key_id);
  if (!id) raise_not_found();
  ApplicationStorage& st = u.store();
  // Keys are used by identities, not by host settings, so this check looks there. As in
  // delete_unless_in_settings, it runs before the record itself is looked up.
  auto users = st.filter(Identity::type(), {{"ssh_key", *id}});
  if (!users.empty()) {
    ojson names = ojson::array();
    for (const Model& i : users) names.push_back(truthy(i.get("label")) ? i.get("label") : ojson(id_text(i.id())));
    raise_in_use("identities", names);
  }
  SshKey key = get_or_404<SshKey>(u, key_id);
  st.delete_(key);
}

// ---- identities ----

Identity create_identity(Unit& u, const ojson& params) {
  Identity ident = build_identity(u, params, true);
  // build_identity returns the record as it was set, with a bare key id; this read gives it with
  // the key resolved.
  return stored<Identity>(u, ident.id());
}

Identity update_identity(Unit& u, const ojson& p) {
  Identity ident = get_or_404<Identity>(u, param::member(p, "id"));
  if (param::present(p, "username")) ident.set_username(require(param::member(p, "username"), "username"));
  if (param::present(p, "label")) {
    std::string label = strip(param::text(p, "label"));
    // The username is read after the change above, so a request that renames the user and blanks
    // the label gets the new username as label.
    ident.set_label(label.empty() ? ident.username() : ojson(label));
  }
  if (param::present(p, "password")) {
    ojson pw = param::member(p, "password");
    // Checks the kind only, before the value is set. A null password is stored as the empty text,
    // as on creation.
    param::text(pw);
    ident.set_password(pw.is_null() ? ojson("") : pw);
  }
  if (param::present(p, "is_visible")) ident.set_is_visible(param::flag(p, "is_visible"));
  bool new_key = non_empty_map(p, "new_key");
  // The key is cleared only by an explicit null without an inline key. A null ssh_key_id beside a
  // new_key generates one, an id wins over a new_key, and with neither member the key stays as it
  // is.
  if (param::present(p, "ssh_key_id") && !param::non_null(p, "ssh_key_id") && !new_key) {
    ident.set_ssh_key(nullptr);
  } else if (param::non_null(p, "ssh_key_id")) {
    ident.set_ssh_key(get_or_404<SshKey>(u, param::member(p, "ssh_key_id")).id());
  } else if (new_key) {
    ident.set_ssh_key(create_inline_key(u, param::member(p, "new_key")));
  }
  return save_stored(u, ident);
}
void delete_identity(Unit& u, const ojson& identity_id) {
  delete_unless_in_settings<Identity>(u, identity_id, "identity");
}

// Merges identities that share username, key and password, and removes unused ones without a
// username. A dry run walks the same path and returns the same counts, but changes only its local
// copies of the records.
ojson dedup_identities(Unit& u, const ojson& params) {
  bool dry_run = param::flag(params, "dry_run");
  ApplicationStorage* st = &u.store();
  std::vector<Model> all = st->get_all(Identity::type());
  std::vector<std::string> order;
  std::map<std::string, std::vector<Model>> groups;
  std::vector<Model> blanks;
  for (Model& ident : all) {
    std::string user = strip(param::text(ident.get("username")));
    if (user.empty()) {
      blanks.push_back(ident);
      continue;
    }
    ojson pw = ident.get("password");
    // The three parts are dumped as one JSON array, such as ["root",3,""], so their borders stay
    // clear whatever characters they hold. A null password counts as the empty one, and rel()
    // reduces the key to its id.
    ojson key = ojson::array({user, rel(ident.get("ssh_key")), pw.is_null() ? ojson("") : pw});
    std::string k = key.dump();
    // The map sorts by key text; this list keeps the order in which the groups were first met in
    // the store.
    if (!groups.count(k)) order.push_back(k);
    groups[k].push_back(ident);
  }
  int64_t n_groups = 0, merged = 0, repointed = 0, orphans = 0;
  for (const std::string& k : order) {
    std::vector<Model>& members = groups[k];
    if (members.size() < 2) continue;
    ++n_groups;
    // The lowest id comes first and becomes the record that survives the merge.
    std::stable_sort(members.begin(), members.end(), [](const Model& a, const Model& b) { return a.id() < b.id(); });
    Model& canon = members.front();
    bool changed = false;
    ojson canon_label = canon.get("label");
    // An empty label, or one that only repeats the username, is replaced by the first real label
    // in id order. If 3 is labelled "root" like its user and 5 is labelled "Prod", then 3 survives
    // as "Prod".
    if (!truthy(canon_label) || canon_label == canon.get("username")) {
      for (const Model& m : members) {
        ojson l = m.get("label");
        if (truthy(l) && l != m.get("username")) {
          canon.set("label", l);
          changed = true;
          break;
        }
      }
    }
    // The survivor becomes visible if one of the merged records was, so a merge does not hide a
    // login that was shown before.
    if (!truthy(canon.get("is_visible"))) {
      for (const Model& m : members) {
        if (truthy(m.get("is_visible"))) {
          canon.set("is_visible", true);
          changed = true;
          break;
        }
      }
    }
    for (size_t i = 1; i < members.size(); ++i) {
      // Settings move to the survivor before the duplicate is deleted, so none is left naming a
      // record that is gone. The count grows in a dry run too.
      for (Model& cfg : st->filter(SshConfig::type(), {{"identity", members[i].id()}})) {
        ++repointed;
        if (!dry_run) {
          cfg.set("identity", canon.id());
          st->save(cfg);
        }
      }
      if (!dry_run) st->delete_(members[i]);
      ++merged;
    }
    if (!dry_run && changed) st->save(canon);
  }
  for (const Model& b : blanks) {
    // An identity without a username is kept while some host settings still name it.
    if (!st->filter(SshConfig::type(), {{"identity", b.id()}}).empty()) continue;
    ++orphans;
    if (!dry_run) st->delete_(b);
  }
  ojson r = ojson::object();
  r["groups"] = n_groups;
  r["merged"] = merged;
  r["repointed"] = repointed;
  r["orphans"] = orphans;
  return r;
}

// ---- groups ----

Group create_group(Unit& u, const ojson& p) {
  std::string label = require(param::member(p, "label"), "label");
  ojson parent = nullptr;
  if (param::non_null(p, "parent_group_id")) {
    parent = get_or_404<Group>(u, param::member(p, "parent_group_id")).id();
    // The new group adds one level below its parent: a parent at depth 3 would put it at depth 4,
    // and that sum is what the limit applies to.
    if (chain_depth(u.store(), parent) + 1 > MAX_GROUP_CHAIN) raise_validation("parent_group", "depth");
  }
  Group g;
  g.set_label(label);
  g.set_parent_group(parent);
  return save_stored(u, g);
}

Group update_group(Unit& u, const ojson& p) {
  Group g = get_or_404<Group>(u, param::member(p, "id"));
  ApplicationStorage* st = &u.store();
  if (param::present(p, "label")) g.set_label(require(param::member(p, "label"), "label"));
  if (param::present(p, "parent_group_id")) {
    const ojson& v = param::member(p, "parent_group_id");
    // An explicit null moves the group to the top level; an absent member leaves its parent alone.
    if (v.is_null()) {
      g.set_parent_group(nullptr);
    } else {
      ojson pid = coerce_id(v);
      // The error names the stored field parent_group, not the parameter parent_group_id. A parent
      // that does not exist passes this check and is refused by the lookup that follows.
      if (pid == g.id() || would_create_cycle(*st, g.id(), pid)) raise_validation("parent_group", "cycle");
      ojson parent = get_or_404<Group>(u, v).id();
      // The whole subtree moves along, so its height counts and not just the group: a parent at
      // depth 2 and a group with two levels below it make 2 + 3 = 5.
      if (chain_depth(*st, parent) + subtree_height(*st, g.id()) > MAX_GROUP_CHAIN) raise_validation("parent_group", "depth");
      g.set_parent_group(parent);
    }
  }
  return save_stored(u, g);
}

void delete_group(Unit& u, const ojson& group_id) {
  Group g = get_or_404<Group>(u, group_id);
  ApplicationStorage* st = &u.store();
  // Hosts and direct subgroups are moved to the top level, not deleted. The subgroups keep
  // everything below them.
  for (Model& h : st->filter(Host::type(), {{"group", g.id()}})) {
    h.set("group", nullptr);
    st->save(h);
  }
  for (Model& sub : st->filter(Group::type(), {{"parent_group", g.id()}})) {
    sub.set("parent_group", nullptr);
    st->save(sub);
  }
  st->delete_(g);
  // The group's own SSH settings go with it, unless a host or another group still uses them.
  ojson cfg_id = rel(g.ssh_config());
  // This must run after the group is deleted: before that, the second filter would find the group
  // itself as a user of the settings and they would never be removed.
  if (!cfg_id.is_null() && st->filter(Host::type(), {{"ssh_config", cfg_id}}).empty() &&
      st->filter(Group::type(), {{"ssh_config", cfg_id}}).empty()) {
    if (auto cfg = get_in(*st, SshConfig::type(), cfg_id)) st->delete_(*cfg);
  }
}

// ---- tags ----

Tag create_tag(Unit& u, const ojson& p) {
  std::string label = require(param::member(p, "label"), "label");
  Tag t;
  t.set_label(label);
  return save_stored(u, t);
}

Tag update_tag(Unit& u, const ojson& p) {
  Tag t = get_or_404<Tag>(u, param::member(p, "id"));
  // The label is a tag's only editable member here, so it is required, unlike in the other
  // updates, where an absent label is left alone.
  t.set_label(require(param::member(p, "label"), "label"));
  return save_stored(u, t);
}

void delete_tag(Unit& u, const ojson& tag_id) {
  Tag t = get_or_404<Tag>(u, tag_id);
  ApplicationStorage* st = &u.store();
  // The links go first, so that no host is left linked to a tag that is gone.
  for (const Model& link : st->filter(TagHost::type(), {{"tag", t.id()}})) st->delete_(link);
  st->delete_(t);
}

Host set_host_tags(Unit& u, const ojson& p) {
  Host h = get_or_404<Host>(u, param::member(p, "host_id"));
  // The given list replaces the host's whole set of tags; a null list clears it.
  reconcile_tags(u.store(), h.id(), param::member(p, "tag_ids"));
  return stored<Host>(u, h.id());
}

// ---- snippets ----

Snippet create_snippet(Unit& u, const ojson& p) {
  std::string label = require(param::member(p, "label"), "label");
  ojson script = param::non_null(p, "script") ? param::member(p, "script") : ojson("");
  // Checks the kind only. The script is stored as sent, so its leading and trailing whitespace
  // survives.
  param::text(script);
  Snippet s;
  s.set_label(label);
  s.set_script(script);
  return save_stored(u, s);
}

Snippet update_snippet(Unit& u, const ojson& p) {
  Snippet s = get_or_404<Snippet>(u, param::member(p, "id"));
  if (param::present(p, "label")) s.set_label(require(param::member(p, "label"), "label"));
  if (param::present(p, "script")) {
    ojson script = param::member(p, "script");
    param::text(script);
    s.set_script(script.is_null() ? ojson("") : script);
  }
  return save_stored(u, s);
}

void delete_snippet(Unit& u, const ojson& snippet_id) {
  delete_unless_in_settings<Snippet>(u, snippet_id, "startup_snippet");
}

// ---- port-forwarding rules ----

PFRule create_pfrule(Unit& u, const ojson& p) {
  Host h = get_or_404<Host>(u, param::member(p, "host_id"));
  // The type is validated before the other members, because the rules for the bind address and the
  // hostname depend on it.
  std::string type = validate_pf_type(param::member(p, "pf_type"));
  PFRule rule;
  apply_pfrule_fields(rule, p, type, true);
  rule.set_host(h.id());
  rule.set_pf_type(type);
  return save_stored(u, rule);
}

PFRule update_pfrule(Unit& u, const ojson& p) {
  PFRule rule = get_or_404<PFRule>(u, param::member(p, "id"));
  std::string type;
  if (param::present(p, "pf_type")) {
    type = validate_pf_type(param::member(p, "pf_type"));
    rule.set_pf_type(type);
  } else {
    ojson kept = rule.pf_type();
    type = kept.is_string() ? kept.get<std::string>() : "";
  }
  apply_pfrule_fields(rule, p, type, false);
  // A null host_id is treated like an absent one: a rule cannot be detached from its host.
  if (param::non_null(p, "host_id")) rule.set_host(get_or_404<Host>(u, param::member(p, "host_id")).id());
  return save_stored(u, rule);
}

void delete_pfrule(Unit& u, const ojson& rule_id) {
  PFRule rule = get_or_404<PFRule>(u, rule_id);
  u.store().delete_(rule);
}

// ---- hosts ----

std::optional<Host> resolve_host_ref(ApplicationStorage* store, const ojson& ref) {
  ParsedHostRef r = parse_host_ref(ref);
  if (r.kind == ParsedHostRef::None) return std::nullopt;
  // Declared outside the branch so that a store opened here lives until the function returns.
  // Callers inside a unit pass their own store, which also shows changes not yet synced.
  Store own;
  if (!store) {
    own = make_query_storage();
    store = own.get();
  }
  if (r.kind == ParsedHostRef::Local) {
    if (auto h = get_in(*store, Host::type(), r.local_id)) return Host(std::move(*h));
    return std::nullopt;
  }
  // A server id is not the store's key, so the hosts are searched one by one, comparing the id as
  // decimal text. The first match is returned.
  for (Model& h : store->get_all(Host::type())) {
    auto sid = server_id_text(h.json());
    if (sid && *sid == r.server_id) return Host(std::move(h));
  }
  return std::nullopt;
}

namespace {

// resolve_identity: the identity a host change names: an existing one (not saved again) or one
// built inline (saved in the unit, hidden unless the map says otherwise); none when neither is given.
std::optional<Identity> resolve_identity(Unit& u, const ojson& p) {
  bool by_id = param::non_null(p, "identity_id"), inline_map = non_empty_map(p, "identity");
  // Naming an identity and describing a new one in the same request is refused as ambiguous. An
  // empty identity map does not count as a description.
  if (by_id && inline_map) raise_validation("identity");
  if (by_id) return get_or_404<Identity>(u, param::member(p, "identity_id"));
  if (inline_map) return build_identity(u, param::member(p, "identity"), false);
  return std::nullopt;
}

}  // namespace

Host create_host_records(Unit& u, const ojson& p, const WgCheck& wg_check) {
  // These members are checked before resolve_identity, which may already save an identity and
  // generate a key.
  std::string label = require(param::member(p, "label"), "label");
  std::string address = validate_address(param::member(p, "address"));
  int64_t port = validate_port(param::member(p, "port"));
  ApplicationStorage* st = &u.store();
  std::optional<Identity> ident = resolve_identity(u, p);
  ojson group = nullptr, snippet = nullptr;
  if (param::non_null(p, "group_id")) group = get_or_404<Group>(u, param::member(p, "group_id")).id();
  if (param::non_null(p, "startup_snippet_id")) snippet = get_or_404<Snippet>(u, param::member(p, "startup_snippet_id")).id();
  std::string jump = resolve_jump_ref(u, param::member(p, "jump_host_id"), nullptr);
  // Takes the outcome of the check made before STORE_LOCK was taken, so no name resolution happens
  // here. A failed check is rethrown at this point.
  std::string wg = wg_check.value(param::member(p, "wg_config"));
  // When the request leaves this open, key login is on exactly if the chosen identity has a key.
  // The identity may come resolved or freshly built, so rel() reads the key in either form.
  bool use_key = param::non_null(p, "use_ssh_key") ? truthy(param::member(p, "use_ssh_key"))
                                             : (ident && !rel(ident->ssh_key()).is_null());
  SshConfig cfg;
  cfg.set_port(port);
  cfg.set_identity(ident ? ident->id() : ojson(nullptr));
  cfg.set_use_ssh_key(use_key);
  cfg.set_startup_snippet(snippet);
  cfg.set_proxy_jump(jump);
  cfg.set_wg_config(wg);
  // The settings are saved before the host, which stores their id.
  st->save(cfg);
  Host h;
  h.set_label(label);
  h.set_address(address);
  h.set_group(group);
  h.set_ssh_config(cfg.id());
  h.set_protocol(validate_protocol(param::member(p, "protocol")));
  // Notes can still be refused here, after the settings and perhaps an identity were saved in the
  // unit.
  h.set_notes(validate_notes(param::member(p, "notes")));
  h.update_interaction_date();
  st->save(h);
  // Tag links hold the host's id, so they are made after the host is saved.
  if (param::present(p, "tag_ids")) reconcile_tags(*st, h.id(), param::member(p, "tag_ids"));
  return h;
}

Host create_host_tree(Unit& u, const ojson& p, const WgCheck& wg_check) {
  return stored<Host>(u, create_host_records(u, p, wg_check).id());
}

Host update_host_tree(Unit& u, const ojson& p, const WgCheck& wg_check) {
  Host h = get_or_404<Host>(u, param::member(p, "id"));
  ApplicationStorage* st = &u.store();
  std::optional<Model> cfg = get_in(*st, SshConfig::type(), rel(h.ssh_config()));
  // Whether the request holds a member that lives in the settings record and not in the host
  // itself.
  bool touched = param::present(p, "port") || param::present(p, "use_ssh_key") || param::present(p, "identity_id") ||
                 param::present(p, "startup_snippet_id") || param::present(p, "jump_host_id") || param::present(p, "wg_config") ||
                 non_empty_map(p, "identity");
  if (touched && !cfg) {
    // A host without settings gets a record only when there is something to store. Clearing what
    // is not there, such as {"startup_snippet_id": null}, creates none, while a port counts even
    // when null.
    bool meaningful = param::present(p, "port") || truthy(param::member(p, "use_ssh_key")) || param::non_null(p, "identity_id") ||
                      non_empty_map(p, "identity") || param::non_null(p, "startup_snippet_id") ||
                      param::non_null(p, "jump_host_id") || truthy(param::member(p, "wg_config"));
    if (meaningful) {
      SshConfig fresh;
      // Starts from port 22, because the request may set another member and send no port.
      fresh.set_port(22);
      cfg = fresh;
    } else {
      touched = false;
    }
  }
  if (touched) {
    Model& c = *cfg;
    if (param::present(p, "port")) c.set("port", validate_port(param::member(p, "port")));
    if (param::present(p, "use_ssh_key")) c.set("use_ssh_key", truthy(param::member(p, "use_ssh_key")));
    if (param::present(p, "startup_snippet_id")) {
      const ojson& v = param::member(p, "startup_snippet_id");
      c.set("startup_snippet", v.is_null() ? ojson(nullptr) : get_or_404<Snippet>(u, v).id());
    }
    // The host's own id is passed, so that naming itself as jump host is refused.
    if (param::present(p, "jump_host_id")) c.set("proxy_jump", resolve_jump_ref(u, param::member(p, "jump_host_id"), h.id()));
    if (param::present(p, "wg_config")) c.set("wg_config", wg_check.value(param::member(p, "wg_config")));
    // A null identity_id clears the identity only when no inline one is given. With an inline map
    // the branch below builds it, and with neither member the stored identity stays.
    if (param::present(p, "identity_id") && !param::non_null(p, "identity_id") && !non_empty_map(p, "identity")) {
      c.set("identity", nullptr);
    } else if (auto ident = resolve_identity(u, p)) {
      c.set("identity", ident->id());
    }
    st->save(c);
    // Needed for a record created above; for settings the host already had, this sets the same id
    // again.
    h.set_ssh_config(c.id());
  }
  if (param::present(p, "label")) h.set_label(require(param::member(p, "label"), "label"));
  if (param::present(p, "address")) h.set_address(validate_address(param::member(p, "address")));
  if (param::present(p, "protocol")) h.set_protocol(validate_protocol(param::member(p, "protocol")));
  if (param::present(p, "notes")) h.set_notes(validate_notes(param::member(p, "notes")));
  if (param::present(p, "group_id")) {
    const ojson& v = param::member(p, "group_id");
    h.set_group(v.is_null() ? ojson(nullptr) : get_or_404<Group>(u, v).id());
  }
  h.update_interaction_date();
  st->save(h);
  if (param::present(p, "tag_ids")) reconcile_tags(*st, h.id(), param::member(p, "tag_ids"));
  return stored<Host>(u, h.id());
}

int64_t bulk_set_group(Unit& u, const ojson& host_ids, const ojson& group_id) {
  // The group is looked up once, before the loop, so an unknown group is refused before a host has
  // changed. Null takes the hosts out of their groups.
  ojson group = group_id.is_null() ? ojson(nullptr) : get_or_404<Group>(u, group_id).id();
  ojson ids = host_ids.is_null() ? ojson::array() : host_ids;
  if (!ids.is_array()) throw std::invalid_argument("host_ids is not a list");
  ApplicationStorage* st = &u.store();
  int64_t count = 0;
  for (const ojson& raw : ids) {
    auto id = param::id(raw);
    // Unreadable and unknown ids are skipped, not refused, so one stale entry does not stop the
    // rest. The returned count covers the saves made: with 5 known and 9 unknown, [5, 9] gives 1.
    if (!id) continue;
    auto found = get_in(u.resolved(), Host::type(), *id);
    if (!found) continue;
    Host h(std::move(*found));
    h.set_group(group);
    h.update_interaction_date();
    st->save(h);
    ++count;
  }
  return count;
}

void delete_host_cascade(Unit& u, const ojson& host_id) {
  Host h = get_or_404<Host>(u, host_id);
  ojson cfg_id = rel(h.ssh_config());
  ApplicationStorage* st = &u.store();
  // Other hosts' jump references are cleared while this host is still stored, because a reference
  // can only be resolved to a host that can be found.
  for (const Model& other : st->get_all(Host::type())) {
    if (other.id() == h.id()) continue;
    auto oc = get_in(*st, SshConfig::type(), rel(other.get("ssh_config")));
    if (!oc) continue;
    ojson ref = oc->get("proxy_jump");
    if (!ref.is_string() || strip(ref.get_ref<const std::string&>()).empty()) continue;
    // The reference is resolved instead of compared as text, since "local:77" and "901" may name
    // the same host. Passing the unit's view avoids opening a second store and includes the unit's
    // own changes.
    auto target = resolve_host_ref(&u.resolved(), ref);
    if (target && target->id() == h.id()) {
      oc->set("proxy_jump", "");
      st->save(*oc);
    }
  }
  // Tag links and forwarding rules belong to the host by its id, so they are removed with it.
  for (const Model& link : st->filter(TagHost::type(), {{"host", h.id()}})) st->delete_(link);
  for (const Model& rule : st->filter(PFRule::type(), {{"host", h.id()}})) st->delete_(rule);
  st->delete_(h);
  if (!cfg_id.is_null()) {
    try {
      if (auto cfg = get_in(*st, SshConfig::type(), cfg_id)) st->delete_(*cfg);
    } catch (const std::exception&) {
      // The host is gone; a settings record that cannot be removed stays behind.
    }
  }
}

}  // namespace qv::vault_writer
