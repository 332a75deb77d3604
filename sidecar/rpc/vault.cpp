#include "rpc/vault.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "appenv.hpp"
#include "core/pyrules.hpp"
#include "core/random.hpp"
#include "core/storage.hpp"
#include "rpc/handlers.hpp"
#include "rpc/sync.hpp"
#include "vault_writer.hpp"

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

ojson read_host(const ojson& id) {
  Store q = make_query_storage();
  Model h = q->get_single_by_id(Host::type(), id);
  auto tags = tag_ids_by_host(*q);
  auto t = tags.find(h.id().dump());
  auto jump = vw::resolve_host_ref(q.get(), proxy_jump_of(h));
  return host_record(h.json(), t == tags.end() ? ojson::array() : t->second, jump ? jump->json() : ojson(nullptr));
}

// read_back: the reply record of a stored record, read through a fresh query view.
ojson read_back(const RecordType& type, ojson (*build)(const ojson&), const ojson& id) {
  Store q = make_query_storage();
  return build(q->get_single_by_id(type, id).json());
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

// TAG_LABELS: held by a tag create or update from its label check to its write, so that two
// changes in flight cannot both find a label free. Taken before STORE_LOCK, never after it.
std::mutex TAG_LABELS;

// check_tag_label: refuses a label another stored tag already carries (trimmed, letter case ignored).
void check_tag_label(const ojson& params, bool updating) {
  ojson label = param::member(params, "label");
  if (!label.is_string()) return;
  std::string want = lower(strip(label.get<std::string>()));
  if (want.empty()) return;
  std::optional<int64_t> own;
  if (updating) own = to_int(param::member(params, "id"));
  Store q = make_query_storage();
  for (const Model& t : q->get_all(Tag::type())) {
    if (own && to_int(t.id()) == own) continue;
    ojson l = t.get("label");
    if (l.is_string() && lower(strip(l.get<std::string>())) == want) throw RpcError(ERR_TAG_EXISTS, "tag_exists");
  }
}

// read_by_int_id: the record whose local id is the value converted to an integer, read through a
// fresh query view; none when it does not convert or no record has it.
std::optional<Model> read_by_int_id(const RecordType& type, const ojson& raw_id) {
  auto id = to_int(raw_id);
  if (!id) return std::nullopt;
  Store q = make_query_storage();
  try {
    return q->get_single_by_id(type, *id);
  } catch (const DoesNotExistException&) {
  } catch (const StorePreconditionError&) {
  }
  return std::nullopt;
}

ojson reveal_identity_password(const ojson& params) {
  auto ident = read_by_int_id(Identity::type(), param::member(params, "id"));
  if (!ident) vw::raise_not_found();
  ojson r = ojson::object();
  r["password"] = text(ident->json(), "password");
  return r;
}

ojson reveal_wg_config(const ojson& params) {
  auto host = read_by_int_id(Host::type(), param::member(params, "id"));
  if (!host) vw::raise_not_found();
  ojson r = ojson::object();
  r["wg_config"] = text(host->get("ssh_config"), "wg_config");
  return r;
}

// HOST_PASSWORDS: held by a password save from its look at the host to its last write, so that two
// saves in flight for a host without an identity cannot each create one. Taken before STORE_LOCK,
// never after it.
std::mutex HOST_PASSWORDS;

// save_host_password: a password typed at connect time, stored on the host's identity (a new one
// when the host has none). Two writer operations, each flushed on its own.
void save_host_password(const ojson& params) {
  std::lock_guard g(HOST_PASSWORDS);
  ojson host_id = param::member(params, "host_id");
  if (!truthy(host_id)) throw RpcError(codes::INVALID_PARAMS, "host_id obrigatório");
  ojson password = param::member(params, "password");
  if (!truthy(password)) throw RpcError(codes::INVALID_PARAMS, "password obrigatório");
  auto host = read_by_int_id(Host::type(), host_id);
  if (!host) throw RpcError(vw::ERR_NOT_FOUND, "host_not_found");
  int64_t id = *to_int(host_id);
  ojson cfg = host->get("ssh_config");
  ojson ident = cfg.is_object() ? cfg.value("identity", ojson(nullptr)) : ojson(nullptr);
  if (ident.is_object()) {
    ojson p = ojson::object();
    p["id"] = ident["id"];
    p["password"] = password;
    vw::update_identity(p);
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
  ojson new_id = vw::create_identity(p);
  ojson attach = ojson::object();
  attach["id"] = id;
  attach["identity_id"] = new_id;
  vw::update_host_tree(attach);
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

// mutate: a writer operation, then its record read back.
LocalWork mutate(ojson (*op)(const ojson&), ojson (*read)(const ojson&)) {
  return [op, read](const ojson& p) { return LocalOutcome{with_sync(read(op(p))), true}; };
}

LocalWork remove(void (*op)(const ojson&)) {
  return [op](const ojson& p) {
    op(param::member(p, "id"));
    return LocalOutcome{ok_with_sync(), true};
  };
}

ojson read_identity(const ojson& id) { return read_back(Identity::type(), identity_record, id); }
ojson read_group(const ojson& id) { return read_back(Group::type(), group_record, id); }
ojson read_tag(const ojson& id) { return read_back(Tag::type(), tag_record, id); }
ojson read_snippet(const ojson& id) { return read_back(Snippet::type(), snippet_record, id); }
ojson read_pfrule(const ojson& id) { return read_back(PFRule::type(), pfrule_record, id); }

const std::map<std::string, LocalWork>& actions() {
  static const std::map<std::string, LocalWork> table = {
      {"list", [](const ojson& p) { return LocalOutcome{list_set(param::present(p, "set_name") ? param::member(p, "set_name") : ojson(""))}; }},
      {"create_host", mutate(vw::create_host_tree, read_host)},
      {"update_host", mutate(vw::update_host_tree, read_host)},
      {"delete_host", remove(vw::delete_host_cascade)},
      {"set_host_tags", mutate(vw::set_host_tags, read_host)},
      {"bulk_set_group",
       [](const ojson& p) {
         ojson g = param::member(p, "group_id");
         if (g.is_string() && g.get_ref<const std::string&>().empty()) g = nullptr;
         ojson r = ojson::object();
         r["count"] = vw::bulk_set_group(param::member(p, "host_ids"), g);
         return LocalOutcome{with_sync(r), true};
       }},
      {"bulk_delete_hosts",
       [](const ojson& p) {
         ojson ids = param::member(p, "host_ids");
         if (ids.is_null()) ids = ojson::array();
         if (!ids.is_array()) throw std::invalid_argument("host_ids is not a list");
         int64_t n = 0;
         for (const ojson& id : ids) {
           try {
             vw::delete_host_cascade(id);
             ++n;
           } catch (const RpcError&) {
           }
         }
         ojson r = ojson::object();
         r["count"] = n;
         return LocalOutcome{with_sync(r), true};
       }},
      {"create_identity", mutate(vw::create_identity, read_identity)},
      {"update_identity", mutate(vw::update_identity, read_identity)},
      {"delete_identity", remove(vw::delete_identity)},
      {"dedup_identities",
       [](const ojson& p) {
         ojson r = vw::dedup_identities(p);
         bool dry = param::flag(p, "dry_run");
         bool changed = !dry && (r["merged"].get<int64_t>() || r["orphans"].get<int64_t>());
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
      {"create_group", mutate(vw::create_group, read_group)},
      {"update_group", mutate(vw::update_group, read_group)},
      {"delete_group", remove(vw::delete_group)},
      {"create_tag",
       [](const ojson& p) {
         std::lock_guard g(TAG_LABELS);
         check_tag_label(p, false);
         return LocalOutcome{with_sync(read_tag(vw::create_tag(p))), true};
       }},
      {"update_tag",
       [](const ojson& p) {
         std::lock_guard g(TAG_LABELS);
         check_tag_label(p, true);
         return LocalOutcome{with_sync(read_tag(vw::update_tag(p))), true};
       }},
      {"delete_tag", remove(vw::delete_tag)},
      {"create_snippet", mutate(vw::create_snippet, read_snippet)},
      {"update_snippet", mutate(vw::update_snippet, read_snippet)},
      {"delete_snippet", remove(vw::delete_snippet)},
      {"create_pfrule", mutate(vw::create_pfrule, read_pfrule)},
      {"update_pfrule", mutate(vw::update_pfrule, read_pfrule)},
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
