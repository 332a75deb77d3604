#include "importers/commit.hpp"

#include <openssl/crypto.h>

#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <tuple>
#include <typeinfo>

#include "app/appenv.hpp"
#include "core/logging.hpp"
#include "core/pyrules.hpp"
#include "core/storage.hpp"
#include "importers/bounded_file.hpp"
#include "importers/keyfile.hpp"
#include "keys/key_error.hpp"
#include "keys/keygen.hpp"
#include "vault/writer.hpp"

namespace qv::importers {

namespace {

namespace vw = vault_writer;
namespace imp = importers;

log::Logger logger() { return log::get("quorvane.import"); }

// Wiped: text holding key material, cleared when it goes.
struct Wiped {
  std::string text;
  ~Wiped() { OPENSSL_cleanse(text.data(), text.size()); }
};

// ---- duplicates and validity ----

// HostKey: address lower-cased, port, user name (empty without one).
using HostKey = std::tuple<std::string, int64_t, std::string>;

HostKey draft_key(const imp::HostDraft& d) { return {lower(d.address), d.port, d.username.value_or("")}; }

std::string draft_label(const imp::HostDraft& d) { return d.alias.empty() ? d.address : d.alias; }

std::string text_field(const ojson& rec, const char* key) {
  if (!rec.is_object()) return "";
  auto it = rec.find(key);
  return it != rec.end() && it->is_string() ? it->get<std::string>() : "";
}

// StoredHosts: the duplicate keys of the stored hosts, and each key with the label of a host that
// carries it (a draft that matches both was imported before).
struct StoredHosts {
  std::set<HostKey> keys;
  std::set<std::pair<HostKey, std::string>> labelled;

  bool has(const imp::HostDraft& d) const { return keys.count(draft_key(d)) > 0; }
  bool has_same(const imp::HostDraft& d) const { return labelled.count({draft_key(d), strip(draft_label(d))}) > 0; }
};

StoredHosts stored_hosts() {
  StoredHosts out;
  auto q = make_query_storage();
  for (const Model& h : q->get_all(Host::type())) {
    ojson cfg = h.get("ssh_config");
    int64_t port = 22;
    std::string user;
    if (cfg.is_object()) {
      auto p = to_int(cfg.value("port", ojson(nullptr)));
      if (p) port = *p;
      user = text_field(cfg.value("identity", ojson(nullptr)), "username");
    }
    HostKey k{lower(text_field(h.json(), "address")), port, user};
    out.keys.insert(k);
    out.labelled.insert({k, text_field(h.json(), "label")});
  }
  return out;
}

// draft_valid: the writer's address rule, applied in advance so that a preview promises only what a
// commit can create.
bool draft_valid(const imp::HostDraft& d) {
  try {
    vw::validate_address(ojson(d.address));
    return true;
  } catch (const vw::VaultError&) {
    return false;
  }
}

// ---- key files ----

// read_key_file: the bytes of a private-key file a session names; none for anything that is not a
// readable regular file of at most MAX_KEY_BYTES that begins like a private key, whatever the cause,
// so that nothing is told about other files.
std::optional<std::string> read_key_file(const std::string& path) {
  imp::BoundedRead r = imp::read_bounded(path, imp::MAX_KEY_BYTES);
  std::optional<std::string> out;
  if (r.outcome == imp::BoundedRead::Ok && imp::keyfile::is_key(r.data)) out = r.data;
  OPENSSL_cleanse(r.data.data(), r.data.size());
  return out;
}

ojson inspect_key(const std::string& path) {
  ojson k = ojson::object();
  auto data = read_key_file(path);
  if (!data) {
    k["present"] = false;
    return k;
  }
  Wiped bytes{std::move(*data)};
  k["present"] = true;
  try {
    ojson found = imp::keyfile::inspect(bytes.text).to_dict();
    for (auto& [name, v] : found.items()) k[name] = v;
  } catch (const imp::PpkError&) {
    k["supported"] = false;
    k["reason"] = "formato de chave não suportado";
  }
  return k;
}

// public_identity: the type and Base64 fields of a public line (its comment left out).
std::string public_identity(const std::string& line) {
  std::istringstream in(line);
  std::string type, base64;
  in >> type >> base64;
  return base64.empty() ? "" : type + " " + base64;
}

}  // namespace

ojson preview(const Source& source, const ImportResult& result) {
  StoredHosts stored = stored_hosts();
  ojson rows = ojson::array();
  int64_t fresh = 0, duplicate = 0, invalid = 0;
  for (const imp::HostDraft& d : result.hosts) {
    ojson row = d.to_dict();
    if (!draft_valid(d)) {
      row["status"] = "invalid";
      ++invalid;
    } else if (stored.has(d)) {
      row["status"] = "duplicate";
      ++duplicate;
    } else {
      row["status"] = "new";
      ++fresh;
    }
    if (source.key_files && d.identity_file) row["key"] = inspect_key(*d.identity_file);
    rows.push_back(std::move(row));
  }
  ojson out = ojson::object();
  out["source"] = source.name;
  out["hosts"] = rows;
  out["warnings"] = result.warnings;
  out["stats"] = {{"total", rows.size()}, {"new", fresh}, {"duplicate", duplicate}, {"invalid", invalid}};
  return out;
}

namespace {

// IMPORT_BATCH_HOSTS: hosts written per writing unit. Every flush rewrites the whole store, so a flush
// per host made the bytes written grow with the square of the import; a 5,000-host import now takes
// five flushes. Between batches STORE_LOCK is free, so a vault edit or a sync step waits for one
// batch at most, and the hosts of flushed batches stay created whatever happens later.
constexpr size_t IMPORT_BATCH_HOSTS = 1000;

// Savepoint: a unit's document before one host's records: the length of every list and the value
// of every other member. A host's creation only appends to lists (its SSH config, its identity, its
// tag links, the host), so cutting the lists back to these lengths takes its records out again.
class Savepoint {
 public:
  explicit Savepoint(ApplicationStorage& st) {
    for (const auto& [name, v] : st.driver().document().items()) {
      if (v.is_array()) lengths_[name] = v.size();
      else others_[name] = v;
    }
  }
  // restore: the document as it was (the lists' indexes are built afresh on their next use).
  void restore(ApplicationStorage& st) const {
    ojson& doc = st.driver().contents();
    auto& indexes = st.driver().indexes();
    std::vector<std::string> names;
    for (const auto& [name, v] : doc.items()) names.push_back(name);
    for (const auto& name : names) {
      ojson& v = doc[name];
      if (auto it = lengths_.find(name); it != lengths_.end() && v.is_array()) {
        if (v.size() <= it->second) continue;
        v.erase(v.begin() + std::ptrdiff_t(it->second), v.end());
      } else if (auto o = others_.find(name); o != others_.end()) {
        v = o->second;
      } else {
        doc.erase(name);
      }
      indexes.erase(name);
    }
  }

 private:
  std::map<std::string, size_t> lengths_;
  std::map<std::string, ojson> others_;
};

// Commit: one commit's tallies and the indexes of keys it may reuse. Groups, tags, keys and hosts
// are written through one writing unit per batch of IMPORT_BATCH_HOSTS hosts; a host that fails
// leaves none of its records behind, and the group, tags or key made for it stay, as before.
class Commit {
 public:
  Commit(const imp::Source& source, std::string passphrase) : source_(source), passphrase_(std::move(passphrase)) {}
  ~Commit() { OPENSSL_cleanse(passphrase_.data(), passphrase_.size()); }

  void run(const imp::ImportResult& result, const std::optional<std::set<int64_t>>& chosen, const std::string& group) {
    commit_group_ = ensure_group(group);
    stored_ = stored_hosts();
    if (source_.key_files) index_stored_keys();
    for (size_t i = 0; i < result.hosts.size(); ++i) {
      const imp::HostDraft& d = result.hosts[i];
      bool valid = draft_valid(d);
      if (chosen) {
        if (!chosen->count(int64_t(i))) continue;
        // A chosen duplicate is created (the user asked for another host), unless a stored host is
        // the very same one, as an earlier commit of this selection left it.
        if (valid && stored_.has_same(d)) {
          ++skipped_;
          continue;
        }
      } else {
        if (!valid) continue;
        if (stored_.has(d)) {
          ++skipped_;
          continue;
        }
      }
      if (!valid) {
        fail(d, "invalid_address");
        continue;
      }
      create(d);
    }
    end_batch();
  }

  bool wrote() const { return wrote_; }
  int64_t created() const { return created_; }

  ojson reply() const {
    ojson r = ojson::object();
    r["created"] = created_;
    r["skipped"] = skipped_;
    r["failed"] = failed_;
    r["failures"] = failures_;
    return r;
  }

 private:
  void note(const imp::HostDraft& d, const std::string& reason) {
    failures_.push_back({{"alias", d.alias}, {"reason", reason}});
  }
  void fail(const imp::HostDraft& d, const std::string& reason) {
    note(d, reason);
    ++failed_;
  }

  // unit: the current batch's writing unit (opened on first use).
  vw::Unit& unit() {
    if (!unit_) unit_ = std::make_unique<vw::Unit>();
    return *unit_;
  }
  // changed: the batch holds a change to flush.
  void changed() { pending_ = true; }
  // end_batch: flushes the batch's changes and frees STORE_LOCK.
  void end_batch() {
    if (unit_ && pending_) {
      unit_->commit();
      wrote_ = true;
    }
    unit_.reset();
    pending_ = false;
    hosts_in_batch_ = 0;
  }

  // ensure_group: the first stored group labelled exactly name (trimmed), else a new one; none for
  // a blank name.
  ojson ensure_group(const std::string& raw) {
    std::string name = strip(raw);
    if (name.empty()) return nullptr;
    vw::Unit& u = unit();
    for (const Model& g : u.store().get_all(Group::type()))
      if (text_field(g.json(), "label") == name) return g.id();
    Group g = vw::create_group(u, ojson{{"label", name}});
    changed();
    return g.id();
  }

  // ensure_tags: each trimmed, non-empty name's tag (the last stored one labelled exactly so, else a
  // new one), each id once, in name order.
  ojson ensure_tags(const std::vector<std::string>& names) {
    ojson ids = ojson::array();
    if (names.empty()) return ids;
    vw::Unit& u = unit();
    bool created = false;
    std::set<std::string> seen;
    for (const std::string& raw : names) {
      std::string name = strip(raw);
      if (name.empty()) continue;
      ojson id = nullptr;
      for (const Model& t : u.store().get_all(Tag::type()))
        if (text_field(t.json(), "label") == name) id = t.id();
      if (id.is_null()) {
        id = vw::create_tag(u, ojson{{"label", name}}).id();
        created = true;
      }
      if (seen.insert(id.dump()).second) ids.push_back(id);
    }
    if (created) changed();
    return ids;
  }

  void index_stored_keys() {
    auto q = make_query_storage();
    for (const Model& k : q->get_all(SshKey::type())) {
      std::string ident = public_identity(text_field(k.json(), "public_key"));
      if (!ident.empty()) stored_keys_.emplace(ident, k.id());
    }
  }

  // import_key: the id of the draft's key (one created earlier in this commit, a stored one, or a
  // new one), or none after noting the failure; `usable` tells whether the host is still created.
  ojson import_key(const imp::HostDraft& d, bool& usable) {
    usable = true;
    auto data = read_key_file(*d.identity_file);
    if (!data) {
      note(d, "key_file_not_found");
      return nullptr;
    }
    Wiped bytes{std::move(*data)};
    imp::KeyConversion c;
    try {
      std::optional<std::string> pass;
      if (!passphrase_.empty()) pass = passphrase_;
      c = imp::keyfile::convert(bytes.text, pass);
    } catch (const imp::PpkError& e) {
      usable = false;
      fail(d, e.code);
      return nullptr;
    } catch (const std::exception&) {
      logger()->warn("import: conversão de chave falhou (host pulado)");
      usable = false;
      fail(d, imp::PPK_CORRUPT);
      return nullptr;
    }
    Wiped private_key{std::move(c.private_pem)};
    std::string ident = public_identity(c.public_openssh);
    if (auto it = created_keys_.find(ident); it != created_keys_.end()) return it->second;
    if (auto it = stored_keys_.find(ident); it != stored_keys_.end()) return it->second;
    try {
      auto k = vw::create_key_imported(unit(), draft_label(d) + " (PuTTY)", private_key.text, c.public_openssh);
      changed();
      created_keys_.emplace(ident, k.id);
      return k.id;
    } catch (const KeyError& e) {
      // The vault's key check refused the converted key: this host fails, the others go on.
      usable = false;
      fail(d, e.kind == KeyError::Kind::Invalid ? imp::PPK_UNSUPPORTED : "create_failed");
      return nullptr;
    } catch (const vw::VaultError&) {
      usable = false;
      fail(d, "create_failed");
      return nullptr;
    }
  }

  void create(const imp::HostDraft& d) {
    ojson identity = ojson::object();
    if (d.username) identity["username"] = *d.username;
    ojson key_id = nullptr;
    if (source_.key_files && d.identity_file) {
      if (!d.username) {
        note(d, "no_username_for_key");
      } else {
        bool usable = true;
        key_id = import_key(d, usable);
        if (!usable) return;
      }
    }
    if (d.password && !d.password->empty()) {
      if (d.username) identity["password"] = *d.password;
      else note(d, "no_username_for_password");
    }
    if (!key_id.is_null()) identity["ssh_key_id"] = key_id;
    ojson p = ojson::object();
    p["label"] = draft_label(d);
    p["address"] = d.address;
    p["port"] = d.port;
    // Two steps, each taken back whole when it fails: the group and tags the host names (kept once
    // made, even when the host then fails), then the host's own records.
    auto step = [&](const std::function<void()>& fn) {
      Savepoint before(unit().store());
      try {
        fn();
        return true;
      } catch (const std::exception& e) {
        before.restore(unit().store());
        if (!dynamic_cast<const vw::VaultError*>(&e))
          logger()->warn("import: create_host_tree falhou (host pulado) ({})", typeid(e).name());
        fail(d, "create_failed");
        return false;
      }
    };
    bool refs = step([&] {
      ojson group = commit_group_;
      if (d.group && !strip(*d.group).empty()) group = ensure_group(*d.group);
      if (!group.is_null()) p["group_id"] = group;
      if (!identity.empty()) p["identity"] = std::move(identity);
      if (!key_id.is_null()) p["use_ssh_key"] = true;
      if (!d.tags.empty()) p["tag_ids"] = ensure_tags(d.tags);
    });
    // An import carries no WireGuard configuration: nothing to check beforehand.
    if (!refs || !step([&] { vw::create_host_records(unit(), p, vw::WgCheck()); })) return;
    changed();
    ++created_;
    if (++hosts_in_batch_ == IMPORT_BATCH_HOSTS) end_batch();
  }

  const imp::Source& source_;
  std::string passphrase_;
  ojson commit_group_ = nullptr;
  std::unique_ptr<vw::Unit> unit_;
  bool pending_ = false;
  size_t hosts_in_batch_ = 0;
  StoredHosts stored_;
  std::map<std::string, ojson> stored_keys_, created_keys_;
  bool wrote_ = false;
  int64_t created_ = 0, skipped_ = 0, failed_ = 0;
  ojson failures_ = ojson::array();
};

}  // namespace

Committed commit(const Source& source, const ImportResult& result, const std::optional<std::set<int64_t>>& chosen,
                 const std::string& group, std::string passphrase) {
  Commit c(source, std::move(passphrase));
  c.run(result, chosen, group);
  return {c.reply(), c.created(), c.wrote()};
}

}  // namespace qv::importers
