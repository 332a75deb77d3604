#include "rpc/vault.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "app/appenv.hpp"
#include "core/pyrules.hpp"
#include "core/random.hpp"
#include "core/storage.hpp"
#include "rpc/handlers.hpp"
#include "rpc/sync.hpp"
#include "vault/writer.hpp"

namespace qv::rpc::vault {

namespace {

// field: the record's value under key, null when absent or when rec is not a record.
ojson field(const ojson& rec, const char* key) {
  if (!rec.is_object()) return nullptr;
  auto it = rec.find(key);
  return it == rec.end() ? ojson(nullptr) : *it;
}

// text: a field read as text for a reply: unset (absent or null) gives the empty text.
ojson text(const ojson& rec, const char* key) {
  ojson v = field(rec, key);
  return v.is_null() ? ojson("") : v;
}

// label_else_address: the host's label, else its address, else null.
ojson label_else_address(const ojson& host) {
  ojson l = field(host, "label");
  if (truthy(l)) return l;
  ojson a = field(host, "address");
  if (truthy(a)) return a;
  return nullptr;
}

}  // namespace

ojson rel_id(const ojson& rel) {
  if (rel.is_object()) return field(rel, "id");
  if (rel.is_null() || !truthy(rel)) return nullptr;
  return rel;
}

ojson host_record(const ojson& host, const ojson& tag_ids, const ojson& jump) {
  ojson cfg = field(host, "ssh_config");
  bool has_cfg = cfg.is_object();
  ojson ident = has_cfg ? field(cfg, "identity") : ojson(nullptr);
  ojson group = field(host, "group");
  ojson r = ojson::object();
  r["id"] = field(host, "id");
  r["label"] = text(host, "label");
  ojson proto = field(host, "protocol");
  r["address"] = text(host, "address");
  r["protocol"] = truthy(proto) ? proto : ojson("ssh");
  r["notes"] = text(host, "notes");
  r["port"] = has_cfg ? field(cfg, "port") : ojson(nullptr);
  r["username"] = ident.is_object() ? text(ident, "username") : ojson(nullptr);
  r["identity_id"] = has_cfg ? rel_id(field(cfg, "identity")) : ojson(nullptr);
  r["group"] = group.is_object() ? text(group, "label") : ojson(nullptr);
  r["group_id"] = rel_id(group);
  r["startup_snippet_id"] = has_cfg ? rel_id(field(cfg, "startup_snippet")) : ojson(nullptr);
  r["tag_ids"] = tag_ids.is_array() ? tag_ids : ojson::array();
  bool has_jump = jump.is_object();
  r["jump_host_id"] = has_jump ? field(jump, "id") : ojson(nullptr);
  r["jump_host_label"] = has_jump ? label_else_address(jump) : ojson(nullptr);
  r["has_wg_config"] = has_cfg && truthy(field(cfg, "wg_config"));
  return r;
}

ojson identity_record(const ojson& identity) {
  ojson key = field(identity, "ssh_key");
  ojson r = ojson::object();
  r["id"] = field(identity, "id");
  r["label"] = text(identity, "label");
  r["username"] = text(identity, "username");
  r["is_visible"] = truthy(field(identity, "is_visible"));
  r["has_password"] = truthy(field(identity, "password"));
  r["ssh_key_id"] = rel_id(key);
  r["ssh_key_label"] = key.is_object() ? text(key, "label") : ojson(nullptr);
  return r;
}

ojson group_record(const ojson& group) {
  ojson r = ojson::object();
  r["id"] = field(group, "id");
  r["label"] = text(group, "label");
  r["parent_group_id"] = rel_id(field(group, "parent_group"));
  return r;
}

ojson tag_record(const ojson& tag) {
  ojson r = ojson::object();
  r["id"] = field(tag, "id");
  r["label"] = text(tag, "label");
  return r;
}

ojson snippet_record(const ojson& snippet) {
  ojson r = ojson::object();
  r["id"] = field(snippet, "id");
  r["label"] = text(snippet, "label");
  r["script"] = text(snippet, "script");
  return r;
}

ojson pfrule_record(const ojson& rule) {
  ojson r = ojson::object();
  ojson type = field(rule, "pf_type");
  r["id"] = field(rule, "id");
  r["label"] = text(rule, "label");
  r["host_id"] = rel_id(field(rule, "host"));
  r["pf_type"] = type.is_null() ? ojson("L") : type;
  r["bound_address"] = text(rule, "bound_address");
  r["local_port"] = field(rule, "local_port");
  r["hostname"] = text(rule, "hostname");
  r["remote_port"] = field(rule, "remote_port");
  return r;
}

std::string generate_password(const ojson& params) {
  // A length that is absent, does not convert or is zero asks for the default.
  int64_t length = param::integer(params, "length", 0);
  length = std::clamp<int64_t>(length == 0 ? 20 : length, 8, 128);
  bool symbols = param::flag(params, "symbols", true);
  std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  if (symbols) alphabet += PW_SYMBOLS;
  // Uniform draws: bytes at or above the largest multiple of the alphabet size are drawn again.
  const unsigned n = unsigned(alphabet.size());
  const unsigned limit = 256 - 256 % n;
  std::string out;
  while (int64_t(out.size()) < length) {
    for (unsigned char b : random_bytes(size_t(length) * 2)) {
      if (b >= limit) continue;
      out += alphabet[b % n];
      if (int64_t(out.size()) == length) break;
    }
  }
  return out;
}

}  // namespace qv::rpc::vault


namespace qv::rpc::vault {

namespace {

namespace vw = vault_writer;
using Store = std::unique_ptr<ApplicationStorage>;

// tag_ids_by_host: each host's existing tags in link order. The lists are read as stored (relations
// as ids) from the store the request already loaded.
std::map<std::string, ojson> tag_ids_by_host(ApplicationStorage& st) {
  std::set<std::string> tags;
  for (const ojson& t : st.raw_list(Tag::type())) tags.insert(field(t, "id").dump());
  std::map<std::string, ojson> out;
  for (const ojson& link : st.raw_list(TagHost::type())) {
    ojson tag = field(link, "tag");
    if (!tags.count(tag.dump())) continue;
    auto& list = out[field(link, "host").dump()];
    if (list.is_null()) list = ojson::array();
    list.push_back(tag);
  }
  return out;
}

ojson proxy_jump_of(const Model& host) {
  ojson cfg = host.get("ssh_config");
  return cfg.is_object() && cfg.contains("proxy_jump") ? cfg["proxy_jump"] : ojson(nullptr);
}

ojson list_hosts() {
  Store q = make_query_storage();
  std::vector<Model> hosts = q->get_all(Host::type());
  auto tags = tag_ids_by_host(*q);
  std::map<std::string, const Model*> by_local, by_server;
  for (const Model& h : hosts) {
    by_local.emplace(h.id().dump(), &h);
    if (auto sid = vw::server_id_text(h.json())) by_server.emplace(*sid, &h);
  }
  ojson out = ojson::array();
  for (const Model& h : hosts) {
    const Model* jump = nullptr;
    vw::ParsedHostRef r = vw::parse_host_ref(proxy_jump_of(h));
    if (r.kind == vw::ParsedHostRef::Local) {
      auto it = by_local.find(ojson(r.local_id).dump());
      if (it != by_local.end()) jump = it->second;
    } else if (r.kind == vw::ParsedHostRef::Server) {
      auto it = by_server.find(r.server_id);
      if (it != by_server.end()) jump = it->second;
    }
    auto t = tags.find(h.id().dump());
    out.push_back(host_record(h.json(), t == tags.end() ? ojson::array() : t->second,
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
  return host_record(h.json(), t == tags.end() ? ojson::array() : t->second, jump ? jump->json() : ojson(nullptr));
}

ojson list_set(const ojson& set_name_v) {
  std::string name = str_of(set_name_v);
  if (name == "host_set") return list_hosts();
  struct Set {
    const char* name;
    const RecordType& (*type)();
    ojson (*build)(const ojson&);
  };
  static const Set SETS[] = {{"identity_set", &Identity::type, identity_record},
                             {"group_set", &Group::type, group_record},
                             {"tag_set", &Tag::type, tag_record},
                             {"snippet_set", &Snippet::type, snippet_record},
                             {"pfrule_set", &PFRule::type, pfrule_record}};
  for (const Set& s : SETS) {
    if (name != s.name) continue;
    Store q = make_query_storage();
    ojson out = ojson::array();
    for (const Model& m : q->get_all(s.type())) out.push_back(s.build(m.json()));
    return out;
  }
  throw RpcError(ERR_UNKNOWN_SET, "set_name desconhecido: " + name);
}

// check_tag_label: refuses a label another tag of the unit already carries (trimmed, letter case
// ignored). The unit holds STORE_LOCK from this check to its commit, so two changes in flight cannot
// both find a label free.
void check_tag_label(vw::Unit& unit, const ojson& params, bool updating) {
  const ojson& label = param::member(params, "label");
  if (!label.is_string()) return;
  std::string want = lower(strip(label.get<std::string>()));
  if (want.empty()) return;
  std::optional<int64_t> own;
  if (updating) own = to_int(param::member(params, "id"));
  for (const Model& t : unit.store().get_all(Tag::type())) {
    if (own && to_int(t.id()) == own) continue;
    ojson l = t.get("label");
    if (l.is_string() && lower(strip(l.get<std::string>())) == want) throw RpcError(ERR_TAG_EXISTS, "tag_exists");
  }
}

// read_by_int_id: the record of store q (relations resolved) whose local id is the value converted
// to an integer; none when it does not convert or no record has it.
std::optional<Model> read_by_int_id(ApplicationStorage& q, const RecordType& type, const ojson& raw_id) {
  auto id = to_int(raw_id);
  if (!id) return std::nullopt;
  try {
    return q.get_single_by_id(type, *id);
  } catch (const DoesNotExistException&) {
  } catch (const StorePreconditionError&) {
  }
  return std::nullopt;
}

ojson reveal_identity_password(const ojson& params) {
  auto ident = read_by_int_id(*make_query_storage(), Identity::type(), param::member(params, "id"));
  if (!ident) vw::raise_not_found();
  ojson r = ojson::object();
  r["password"] = text(ident->json(), "password");
  return r;
}

ojson reveal_wg_config(const ojson& params) {
  auto host = read_by_int_id(*make_query_storage(), Host::type(), param::member(params, "id"));
  if (!host) vw::raise_not_found();
  ojson r = ojson::object();
  r["wg_config"] = text(host->get("ssh_config"), "wg_config");
  return r;
}

// save_host_password: a password typed at connect time, stored on the host's identity (a new one
// when the host has none). One unit from the look at the host to the write, so two saves in flight
// for a host without an identity cannot each create one.
void save_host_password(const ojson& params) {
  ojson host_id = param::member(params, "host_id");
  if (!truthy(host_id)) throw RpcError(codes::INVALID_PARAMS, "host_id obrigatório");
  ojson password = param::member(params, "password");
  if (!truthy(password)) throw RpcError(codes::INVALID_PARAMS, "password obrigatório");
  vw::Unit unit;
  auto host = read_by_int_id(unit.resolved(), Host::type(), host_id);
  if (!host) throw RpcError(vw::ERR_NOT_FOUND, "host_not_found");
  int64_t id = *to_int(host_id);
  ojson cfg = host->get("ssh_config");
  ojson ident = cfg.is_object() ? cfg.value("identity", ojson(nullptr)) : ojson(nullptr);
  if (ident.is_object()) {
    ojson p = ojson::object();
    p["id"] = ident["id"];
    p["password"] = password;
    vw::update_identity(unit, p);
    unit.commit();
    return;
  }
  std::string label;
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
  attach["identity_id"] = created.id();
  vw::update_host_tree(unit, attach, vw::WgCheck());
  unit.commit();
}

ojson with_sync(ojson rec) {
  rec["sync"] = pending_sync_status();
  return rec;
}

ojson ok_with_sync() {
  ojson r = ojson::object();
  r["ok"] = true;
  return with_sync(r);
}

// change: a writer operation in a unit of its own, committed, answered with the record it stored.
template <class Rec>
LocalWork change(Rec (*op)(vw::Unit&, const ojson&), ojson (*build)(const ojson&)) {
  return [op, build](const ojson& p) {
    vw::Unit unit;
    Rec rec = op(unit, p);
    unit.commit();
    return LocalOutcome{with_sync(build(rec.json())), true};
  };
}

// change_host: as change, for the operations that store a host (its reply reads tags and jump host).
LocalWork change_host(Host (*op)(vw::Unit&, const ojson&)) {
  return [op](const ojson& p) {
    vw::Unit unit;
    Host h = op(unit, p);
    unit.commit();
    return LocalOutcome{with_sync(host_reply(unit.resolved(), h)), true};
  };
}

// change_host_tree: as change_host, for the operations that may store a WireGuard configuration:
// its Endpoint names are checked before the unit takes STORE_LOCK.
LocalWork change_host_tree(Host (*op)(vw::Unit&, const ojson&, const vw::WgCheck&)) {
  return [op](const ojson& p) {
    vw::WgCheck wg = vw::WgCheck::check(p);
    vw::Unit unit;
    Host h = op(unit, p, wg);
    unit.commit();
    return LocalOutcome{with_sync(host_reply(unit.resolved(), h)), true};
  };
}

// change_tag: as change, with the label check inside the same unit.
LocalWork change_tag(Tag (*op)(vw::Unit&, const ojson&), bool updating) {
  return [op, updating](const ojson& p) {
    vw::Unit unit;
    check_tag_label(unit, p, updating);
    Tag t = op(unit, p);
    unit.commit();
    return LocalOutcome{with_sync(tag_record(t.json())), true};
  };
}

LocalWork remove(void (*op)(vw::Unit&, const ojson&)) {
  return [op](const ojson& p) {
    vw::Unit unit;
    op(unit, param::member(p, "id"));
    unit.commit();
    return LocalOutcome{ok_with_sync(), true};
  };
}

const std::map<std::string, LocalWork>& actions() {
  static const std::map<std::string, LocalWork> table = {
      {"list", [](const ojson& p) { return LocalOutcome{list_set(param::present(p, "set_name") ? param::member(p, "set_name") : ojson(""))}; }},
      {"create_host", change_host_tree(vw::create_host_tree)},
      {"update_host", change_host_tree(vw::update_host_tree)},
      {"delete_host", remove(vw::delete_host_cascade)},
      {"set_host_tags", change_host(vw::set_host_tags)},
      {"bulk_set_group",
       [](const ojson& p) {
         ojson g = param::member(p, "group_id");
         if (g.is_string() && g.get_ref<const std::string&>().empty()) g = nullptr;
         vw::Unit unit;
         ojson r = ojson::object();
         r["count"] = vw::bulk_set_group(unit, param::member(p, "host_ids"), g);
         unit.commit();
         return LocalOutcome{with_sync(r), true};
       }},
      {"bulk_delete_hosts",
       [](const ojson& p) {
         ojson ids = param::member(p, "host_ids");
         if (ids.is_null()) ids = ojson::array();
         if (!ids.is_array()) throw std::invalid_argument("host_ids is not a list");
         vw::Unit unit;
         int64_t n = 0;
         for (const ojson& id : ids) {
           try {
             vw::delete_host_cascade(unit, id);
             ++n;
           } catch (const RpcError&) {
           }
         }
         if (n) unit.commit();
         ojson r = ojson::object();
         r["count"] = n;
         return LocalOutcome{with_sync(r), true};
       }},
      {"create_identity", change(vw::create_identity, identity_record)},
      {"update_identity", change(vw::update_identity, identity_record)},
      {"delete_identity", remove(vw::delete_identity)},
      {"dedup_identities",
       [](const ojson& p) {
         vw::Unit unit;
         ojson r = vw::dedup_identities(unit, p);
         bool dry = param::flag(p, "dry_run");
         bool changed = !dry && (r["merged"].get<int64_t>() || r["orphans"].get<int64_t>());
         if (changed) unit.commit();
         return LocalOutcome{changed ? with_sync(r) : r, changed};
       }},
      {"reveal_identity_password", [](const ojson& p) { return LocalOutcome{reveal_identity_password(p)}; }},
      {"reveal_wg_config", [](const ojson& p) { return LocalOutcome{reveal_wg_config(p)}; }},
      {"generate_password",
       [](const ojson& p) {
         ojson r = ojson::object();
         r["password"] = generate_password(p);
         return LocalOutcome{r};
       }},
      {"save_host_password",
       [](const ojson& p) {
         save_host_password(p);
         ojson r = ojson::object();
         r["saved"] = true;
         return LocalOutcome{r, true};
       }},
      {"create_group", change(vw::create_group, group_record)},
      {"update_group", change(vw::update_group, group_record)},
      {"delete_group", remove(vw::delete_group)},
      {"create_tag", change_tag(vw::create_tag, false)},
      {"update_tag", change_tag(vw::update_tag, true)},
      {"delete_tag", remove(vw::delete_tag)},
      {"create_snippet", change(vw::create_snippet, snippet_record)},
      {"update_snippet", change(vw::update_snippet, snippet_record)},
      {"delete_snippet", remove(vw::delete_snippet)},
      {"create_pfrule", change(vw::create_pfrule, pfrule_record)},
      {"update_pfrule", change(vw::update_pfrule, pfrule_record)},
      {"delete_pfrule", remove(vw::delete_pfrule)},
  };
  return table;
}

}  // namespace

}  // namespace qv::rpc::vault

namespace qv::rpc {

awaitable<ojson> handle_vault(std::string action, ojson params) {
  const auto& table = vault::actions();
  auto it = table.find(action);
  if (it == table.end()) throw NotImplemented(action);
  require_sign_in(vault::SIGN_IN);
  // Writing units wait for STORE_LOCK on the worker pool, never on the event loop.
  co_return co_await run_local(it->second, std::move(params));
}

}  // namespace qv::rpc
