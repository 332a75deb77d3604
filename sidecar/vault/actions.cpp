/*
 * Answers whole vault requests. Reads open a query store of their own, while changes run in one
 * writing unit that is committed only after the operation has returned, so an exception that
 * escapes a change leaves it uncommitted. A host reply needs more than the host itself, so its tag
 * links and jump host are looked up in the same store and passed to the record builder with it.
 * The full host list builds its lookup tables once for all hosts, and a reply for a single host
 * resolves its one jump reference directly.
 */
#include "vault/actions.hpp"

#include <map>
#include <optional>
#include <set>

#include "app/appenv.hpp"
#include "core/params.hpp"
#include "core/pyrules.hpp"
#include "core/storage.hpp"
#include "vault/records.hpp"

namespace qv::vault_actions {

namespace {

namespace vw = vault_writer;
namespace vr = vault_records;
using Store = std::unique_ptr<ApplicationStorage>;

// tag_ids_by_host: each host's existing tags in link order. The lists are read as stored (relations
// as ids) from the store the request already loaded.
std::map<std::string, ojson> tag_ids_by_host(ApplicationStorage& st) {
  // Ids are compared by their JSON text, so the number 5 and the string "5" are different keys.
  // Lookups in the returned map must use dump() as well.
  std::set<std::string> tags;
  for (const ojson& t : st.raw_list(Tag::type())) tags.insert(vr::field(t, "id").dump());
  std::map<std::string, ojson> out;
  for (const ojson& link : st.raw_list(TagHost::type())) {
    ojson tag = vr::field(link, "tag");
    // A link whose tag no longer exists is dropped before the map entry is made, so a host with
    // only such links is absent from the result and callers supply an empty array.
    if (!tags.count(tag.dump())) continue;
    auto& list = out[vr::field(link, "host").dump()];
    if (list.is_null()) list = ojson::array();
    list.push_back(tag);
  }
  return out;
}

// Gives null when the host has no settings object or no proxy_jump in it. parse_host_ref takes
// that null as no reference, so callers need no check of their own.
ojson proxy_jump_of(const Model& host) {
  ojson cfg = host.get("ssh_config");
  return cfg.is_object() && cfg.contains("proxy_jump") ? cfg["proxy_jump"] : ojson(nullptr);
}

ojson list_hosts() {
  Store q = make_query_storage();
  std::vector<Model> hosts = q->get_all(Host::type());
  auto tags = tag_ids_by_host(*q);
  // Both maps point into hosts, which must not grow or be reordered while they are in use. emplace
  // keeps the first host when two share a key.
  std::map<std::string, const Model*> by_local, by_server;
  for (const Model& h : hosts) {
    by_local.emplace(h.id().dump(), &h);
    if (auto sid = vw::server_id_text(h.json())) by_server.emplace(*sid, &h);
  }
  ojson out = ojson::array();
  for (const Model& h : hosts) {
    const Model* jump = nullptr;
    // A jump reference names its host by local id or by server id, and each kind has its own map.
    // "local:12" is looked up as 12 in by_local, "345" as the text 345 in by_server. A reference
    // that matches no host leaves jump null, and the record then shows no jump host.
    vw::ParsedHostRef r = vw::parse_host_ref(proxy_jump_of(h));
    if (r.kind == vw::ParsedHostRef::Local) {
      auto it = by_local.find(ojson(r.local_id).dump());
      if (it != by_local.end()) jump = it->second;
    } else if (r.kind == vw::ParsedHostRef::Server) {
      auto it = by_server.find(r.server_id);
      if (it != by_server.end()) jump = it->second;
    }
    auto t = tags.find(h.id().dump());
    out.push_back(vr::host_record(h.json(), t == tags.end() ? ojson::array() : t->second,
                                  jump ? jump->json() : ojson(nullptr)));
  }
  return out;
}

// host_reply: the HostRecord of a host read with relations resolved from the store q, its tags and
// jump host read from q as well.
ojson host_reply(ApplicationStorage& q, const Model& h) {
  auto tags = tag_ids_by_host(q);
  auto t = tags.find(h.id().dump());
  auto jump = vw::resolve_host_ref(&q, proxy_jump_of(h));
  return vr::host_record(h.json(), t == tags.end() ? ojson::array() : t->second,
                         jump ? jump->json() : ojson(nullptr));
}

// check_tag_label: refuses a label another tag of the unit already carries (see change_tag).
void check_tag_label(vw::Unit& unit, const ojson& params, bool updating) {
  const ojson& label = param::member(params, "label");
  if (!label.is_string()) return;
  // Both sides are trimmed and lowercased before they are compared, so " Prod " collides with
  // "prod". A label that is not text or is blank is passed on unchecked, leaving it to the
  // operation that follows.
  std::string want = lower(strip(label.get<std::string>()));
  if (want.empty()) return;
  std::optional<int64_t> own;
  if (updating) own = to_int(param::member(params, "id"));
  for (const Model& t : unit.store().get_all(Tag::type())) {
    // Without this skip, saving a tag under its present label would collide with itself.
    if (own && to_int(t.id()) == own) continue;
    ojson l = t.get("label");
    if (l.is_string() && lower(strip(l.get<std::string>())) == want)
      throw VaultActionError(VaultActionError::Kind::TagExists, "tag_exists");
  }
}

// read_by_int_id: the record of store q (relations resolved) whose local id is the value converted
// to an integer; none when it does not convert or no record has it.
std::optional<Model> read_by_int_id(ApplicationStorage& q, const RecordType& type, const ojson& raw_id) {
  auto id = to_int(raw_id);
  if (!id) return std::nullopt;
  try {
    // A missing record and a refused precondition both end in the empty result, so callers have a
    // single failure case to handle. Other exceptions pass through.
    return q.get_single_by_id(type, *id);
  } catch (const DoesNotExistException&) {
  } catch (const StorePreconditionError&) {
  }
  return std::nullopt;
}

}  // namespace

ojson list_set(const std::string& name) {
  // Hosts are handled apart because their records also need tags and a jump host, which the
  // one-argument builders in the table cannot take.
  if (name == "host_set") return list_hosts();
  struct Set {
    const char* name;
    const RecordType& (*type)();
    ojson (*build)(const ojson&);
  };
  static const Set SETS[] = {{"identity_set", &Identity::type, vr::identity_record},
                             {"group_set", &Group::type, vr::group_record},
                             {"tag_set", &Tag::type, vr::tag_record},
                             {"snippet_set", &Snippet::type, vr::snippet_record},
                             {"pfrule_set", &PFRule::type, vr::pfrule_record}};
  for (const Set& s : SETS) {
    // The store is opened only after a name has matched, so an unknown name costs no store load.
    if (name != s.name) continue;
    Store q = make_query_storage();
    ojson out = ojson::array();
    for (const Model& m : q->get_all(s.type())) out.push_back(s.build(m.json()));
    return out;
  }
  throw VaultActionError(VaultActionError::Kind::UnknownSet, name);
}

ojson reveal_identity_password(const ojson& id) {
  // The temporary store lives until the end of this full expression, long enough for the read.
  // ident holds its own Model afterwards.
  auto ident = read_by_int_id(*make_query_storage(), Identity::type(), id);
  if (!ident) vw::raise_not_found();
  ojson r = ojson::object();
  r["password"] = vr::text(ident->json(), "password");
  return r;
}

ojson reveal_wg_config(const ojson& id) {
  auto host = read_by_int_id(*make_query_storage(), Host::type(), id);
  if (!host) vw::raise_not_found();
  ojson r = ojson::object();
  // A host without settings, or without a configuration in them, answers the empty text; only a
  // missing host is an error.
  r["wg_config"] = vr::text(host->get("ssh_config"), "wg_config");
  return r;
}

ojson change_host(Operation<Host> op, const ojson& params) {
  vw::Unit unit;
  Host h = op(unit, params);
  unit.commit();
  return host_reply(unit.resolved(), h);
}

ojson change_host_tree(Host (*op)(vw::Unit&, const ojson&, const vw::WgCheck&), const ojson& params) {
  // A bad configuration does not throw here. The check keeps the failure and raises it when op
  // asks for the value, so op's own earlier checks are reported first.
  vw::WgCheck wg = vw::WgCheck::check(params);
  vw::Unit unit;
  Host h = op(unit, params, wg);
  unit.commit();
  return host_reply(unit.resolved(), h);
}

ojson change_tag(Operation<Tag> op, bool updating, const ojson& params) {
  vw::Unit unit;
  // Must come before op: the new label is then not yet in the unit, and a refusal leaves nothing
  // changed.
  check_tag_label(unit, params, updating);
  Tag t = op(unit, params);
  unit.commit();
  return vr::tag_record(t.json());
}

void remove(void (*op)(vw::Unit&, const ojson&), const ojson& id) {
  vw::Unit unit;
  op(unit, id);
  unit.commit();
}

int64_t bulk_set_group(const ojson& host_ids, const ojson& group_id) {
  vw::Unit unit;
  int64_t n = vw::bulk_set_group(unit, host_ids, group_id);
  unit.commit();
  return n;
}

int64_t delete_hosts(const ojson& host_ids) {
  vw::Unit unit;
  int64_t n = 0;
  // Only the writer's VaultError skips a host. Any other exception ends the call before the
  // commit, so the deletions already made in this unit are not committed either. An empty or null
  // list runs no iteration and answers 0.
  for (const ojson& id : host_ids) {
    try {
      vw::delete_host_cascade(unit, id);
      ++n;
    } catch (const vw::VaultError&) {
    }
  }
  if (n) unit.commit();
  return n;
}

Dedup dedup_identities(const ojson& params) {
  vw::Unit unit;
  Dedup d;
  d.report = vw::dedup_identities(unit, params);
  bool dry = param::flag(params, "dry_run");
  // Either count is enough: 0 merged and 2 orphans is a change. A dry run still returns its counts
  // in the report but stays uncommitted.
  d.changed = !dry && (d.report["merged"].get<int64_t>() || d.report["orphans"].get<int64_t>());
  if (d.changed) unit.commit();
  return d;
}

void save_host_password(const ojson& params) {
  ojson host_id = param::member(params, "host_id");
  ojson password = param::member(params, "password");
  vw::Unit unit;
  auto host = read_by_int_id(unit.resolved(), Host::type(), host_id);
  if (!host) throw VaultActionError(VaultActionError::Kind::HostNotFound, "host_not_found");
  // Dereferencing is valid here because read_by_int_id finds a host only when host_id converts.
  int64_t id = *to_int(host_id);
  ojson cfg = host->get("ssh_config");
  ojson ident = cfg.is_object() ? cfg.value("identity", ojson(nullptr)) : ojson(nullptr);
  // The host already has an identity, so only its id and the new password are sent to the writer.
  // The username in params is not used on this path.
  if (ident.is_object()) {
    ojson p = ojson::object();
    p["id"] = ident["id"];
    p["password"] = password;
    vw::update_identity(unit, p);
    unit.commit();
    return;
  }
  std::string label;
  // An empty label counts as unset and falls through to the address. Host 7 with neither becomes
  // "host-7".
  if (truthy(host->get("label"))) label = param::text(host->get("label"));
  else if (truthy(host->get("address"))) label = param::text(host->get("address"));
  else label = "host-" + std::to_string(id);
  ojson p = ojson::object();
  p["username"] = strip(param::text(params, "username"));
  p["label"] = label;
  p["password"] = password;
  Identity created = vw::create_identity(unit, p);
  ojson attach = ojson::object();
  attach["id"] = id;
  // The identity must be created first, since its id is what attaches it to the host. Both writes
  // share one commit, so a failed attachment leaves no unattached identity behind.
  attach["identity_id"] = created.id();
  // attach carries no wg_config, so an empty check is enough.
  vw::update_host_tree(unit, attach, vw::WgCheck());
  unit.commit();
}

}  // namespace qv::vault_actions
