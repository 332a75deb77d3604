/*
 * Turns stored host records into plain connection values. A relation in a record may be a nested
 * record or a bare id, so fields are read through real and member, which give null for whatever is
 * absent. The destination's values come from conn_params, and jump_params runs the same function
 * on the jump host. A host that cannot be found ends in HostLookupError, while absent settings
 * fall back to defaults.
 */
#include "term/host_params.hpp"

#include "app/appenv.hpp"
#include "core/pyrules.hpp"
#include "term/ssh/hostkeys.hpp"
#include "vault/writer.hpp"

namespace qv::term::hosts {

namespace {

std::optional<std::string> non_empty_text(const ojson& v) {
  if (v.is_null()) return std::nullopt;
  std::string s = v.is_string() ? v.get<std::string>() : str_of(v);
  if (s.empty()) return std::nullopt;
  return s;
}

// Null for a non-object as well as for a missing key, so lookups can be nested without checks:
// member of a null relation is null again.
ojson member(const ojson& rec, const char* key) {
  if (!rec.is_object()) return nullptr;
  auto it = rec.find(key);
  return it == rec.end() ? ojson(nullptr) : *it;
}

}  // namespace

ojson real(const ojson& relation) { return relation.is_object() ? relation : ojson(nullptr); }

Host resolve_host(const ojson& host_id, ApplicationStorage& store) {
  ojson id = coerce_id(host_id);
  bool empty = id.is_null() || (id.is_string() && id.get<std::string>().empty());
  if (!empty) {
    // No match and several matches end alike: both fall through to the Dest error below.
    try {
      return store.get_single_by_id_as<Host>(id);
    } catch (const DoesNotExistException&) {
    } catch (const TooManyEntriesException&) {
    }
  }
  throw HostLookupError(HostLookupError::Hop::Dest);
}

Host resolve_host(const ojson& host_id) { return resolve_host(host_id, *make_query_storage()); }

std::string host_protocol(const Host& host) {
  auto p = non_empty_text(host.protocol());
  std::string s = p ? lower(strip(*p)) : "";
  return s.empty() ? "ssh" : s;
}

ConnParams conn_params(const Host& host, const ojson& identity_id) {
  ConnParams c;
  c.address = non_empty_text(host.address()).value_or("");
  ojson cfg = real(host.ssh_config());
  ojson port = member(cfg, "port");
  // Port 0 counts as unset and keeps 22. The test after the conversion catches a zero that shows
  // only once the value is an integer.
  if (!port.is_null() && !(port.is_number() && port == 0)) {
    if (auto n = to_int(port); n && *n != 0) c.port = int(*n);
  }
  ojson ident;
  if (!identity_id.is_null()) {
    try {
      ident = real(make_query_storage()->get_single_by_id(Identity::type(), coerce_id(identity_id)).json());
    } catch (const DoesNotExistException&) {
    } catch (const TooManyEntriesException&) {
    }
  }
  // Reached with null when no identity was asked for or its lookup failed, so the settings' own
  // identity steps in.
  if (ident.is_null()) ident = real(member(cfg, "identity"));
  if (ident.is_object()) {
    c.username = non_empty_text(member(ident, "username"));
    c.saved_password = non_empty_text(member(ident, "password"));
    ojson key = real(member(ident, "ssh_key"));
    ojson use_key = member(cfg, "use_ssh_key");
    // Only an explicit false withholds the key; a missing or null use_ssh_key allows it.
    if (key.is_object() && cfg.is_object() && !(use_key.is_boolean() && !use_key.get<bool>()))
      c.pkey_pem = non_empty_text(member(key, "private_key"));
  }
  return c;
}

std::string wg_config_text(const Host& host) {
  return non_empty_text(member(real(host.ssh_config()), "wg_config")).value_or("");
}

std::optional<ConnParams> jump_params(const Host& host) {
  ojson ref = member(real(host.ssh_config()), "proxy_jump");
  if (!non_empty_text(ref)) return std::nullopt;
  auto bastion = vault_writer::resolve_host_ref(nullptr, ref);
  if (!bastion) throw HostLookupError(HostLookupError::Hop::Jump);
  // No identity is passed on, so the jump host logs in with its own settings' identity, not one
  // chosen for the destination.
  ConnParams p = conn_params(*bastion);
  if (p.address.empty()) throw HostLookupError(HostLookupError::Hop::Jump);
  return p;
}

std::vector<ojson> pf_rules(const ojson& host_id) {
  std::vector<ojson> out;
  try {
    ojson want = coerce_id(host_id);
    for (const PFRule& r : make_storage()->get_all_as<PFRule>()) {
      // Both ids are coerced so that the same id held in different forms still matches.
      if (coerce_id(r.host()) != want) continue;
      ojson type = r.pf_type();
      if (type == "L" || type == "R") out.push_back(r.json());
    }
  } catch (const std::exception&) {
    // A failure midway also drops the rules already gathered: the caller gets the full list or
    // none.
    out.clear();
  }
  return out;
}

ConnectOptions client_options(std::shared_ptr<HostKeyPolicy> policy) {
  ConnectOptions o;
  o.host_keys = std::make_shared<KnownHosts>(load_client_host_keys());
  o.policy = std::move(policy);
  return o;
}

}  // namespace qv::term::hosts
