/*
 * Builds the RecordType descriptions of the vault records, each as a function-local static made on
 * the first call to its type(). References between records are kept as pointers to those
 * functions, so describing one type does not build the type it points to. SshConfig also carries a
 * normalise hook that converts some of its values on attribute writes. The list in record_types()
 * fixes the dependency order, and both clean_order() and the lookup by set name work from it.
 */
#include "core/models_terminal.hpp"

#include <algorithm>
#include <ctime>

#include "core/pyrules.hpp"

namespace qv {

namespace {

using K = FieldKind;

Field text(const char* n, ojson def = "") { return {n, K::Text, nullptr, std::move(def)}; }
Field integer(const char* n, ojson def = nullptr) { return {n, K::Integer, nullptr, std::move(def)}; }
Field boolean(const char* n) { return {n, K::Boolean, nullptr, nullptr}; }
Field ref(const char* n, const RecordType& (*t)()) { return {n, K::Reference, t, nullptr}; }

// Narrower than to_int, which would also take floats and booleans: here only integers and decimal
// text survive. " 30 " becomes 30, while "abc", 3.9 and true all become null.
ojson transform_int(const ojson& v) {
  if (v.is_null()) return nullptr;
  if (v.is_number_integer()) return v;
  if (v.is_string())
    if (auto n = to_int(v)) return *n;
  return nullptr;
}

// The words are compared exactly, so "Yes" or "1" becomes null and not a boolean.
ojson transform_bool(const ojson& v) {
  if (v.is_boolean()) return v;
  if (v == "yes") return true;
  if (v == "no") return false;
  return nullptr;
}

// Fields are picked by name, so renaming one in SshConfig::type() without changing it here would
// silently store its values unconverted. Fields not named here, such as charset, pass through as
// they are.
ojson ssh_config_normalise(const std::string& f, const ojson& v) {
  if (f == "port" || f == "timeout" || f == "keep_alive_packages") return transform_int(v);
  if (f == "use_ssh_key" || f == "strict_host_key_check") return transform_bool(v);
  return v;
}

}  // namespace

const RecordType& Tag::type() {
  // The address of this static identifies the type: the constructor of the typed class that takes
  // a Model compares &Model::type() with &type(), so an equal copy of the description would be
  // refused.
  static const RecordType t{"Tag", "tag_set", {text("label")}, {"label"}};
  return t;
}

const RecordType& Snippet::type() {
  static const RecordType t{"Snippet", "snippet_set", {text("label"), text("script")}, {"label", "script"}};
  return t;
}

const RecordType& SshKey::type() {
  static const RecordType t{"SshKey", "sshkeycrypt_set", {text("label"), text("private_key"), text("public_key")},
                            {"label", "private_key", "public_key"}};
  return t;
}

const RecordType& Identity::type() {
  static const RecordType t{"Identity",
                            "identity_set",
                            {text("label"), text("username"), text("password"), {"is_visible", K::Text, nullptr, false},
                             ref("ssh_key", &SshKey::type)},
                            {"label", "password", "username"},
                            {"username", "ssh_key"}};
  return t;
}

const RecordType& SshConfig::type() {
  // A lambda builds the value because mergable_fields is derived from the field list. A field
  // added above becomes mergable by itself; of the 14 fields only wg_config is left out, giving
  // 13.
  static const RecordType t = [] {
    RecordType r{"SshConfig",
                 "sshconfig_set",
                 {integer("port"), ref("identity", &Identity::type), ref("startup_snippet", &Snippet::type),
                  boolean("strict_host_key_check"), boolean("use_ssh_key"), integer("timeout"),
                  integer("keep_alive_packages"), boolean("is_forward_ports"), text("proxy_jump"), text("wg_config"),
                  text("font_size", nullptr), text("color_scheme", nullptr), text("charset", nullptr),
                  boolean("cursor_blink")},
                 {"proxy_jump", "wg_config"},
                 {}};
    for (auto& f : r.fields)
      if (f.name != "wg_config") r.mergable_fields.push_back(f.name);
    r.normalise = &ssh_config_normalise;
    return r;
  }();
  return t;
}

const RecordType& Group::type() {
  // parent_group points back to Group. Only the function's address is stored here; calling
  // Group::type() inside this initialiser would re-enter a static that is still being built.
  static const RecordType t{"Group",
                            "group_set",
                            {text("label"), ref("ssh_config", &SshConfig::type), ref("parent_group", &Group::type)},
                            {"label"}};
  return t;
}

const RecordType& Host::type() {
  static const RecordType t{"Host",
                            "host_set",
                            {text("label"), text("address"), ref("group", &Group::type),
                             ref("ssh_config", &SshConfig::type), text("interaction_date", nullptr),
                             text("protocol", "ssh"), text("notes")},
                            {"label", "notes", "address"}};
  return t;
}

const RecordType& TagHost::type() {
  static const RecordType t{"TagHost", "taghost_set", {ref("host", &Host::type), ref("tag", &Tag::type)}, {}};
  return t;
}

const RecordType& PFRule::type() {
  static const RecordType t{"PFRule",
                            "pfrule_set",
                            {text("label"), ref("host", &Host::type), text("pf_type", "L"), text("bound_address"),
                             integer("local_port", 22), text("hostname"), integer("remote_port", 22)},
                            {"label", "hostname"}};
  return t;
}

std::string utc_timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  // A four-digit year gives 19 characters plus the terminator, well within the 32 bytes.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

void Host::update_interaction_date() { set("interaction_date", utc_timestamp()); }

const std::vector<const RecordType*>& record_types() {
  // A type stands after the types its references name, for example SshKey before Identity and
  // Identity before SshConfig; Group's reference to itself is the one exception. Put a new type
  // after those it refers to, or clean_order() no longer yields dependants first.
  static const std::vector<const RecordType*> all = {&SshKey::type(), &Snippet::type(), &Identity::type(),
                                                     &SshConfig::type(), &Tag::type(), &Group::type(),
                                                     &Host::type(), &PFRule::type(), &TagHost::type()};
  return all;
}

std::vector<const RecordType*> clean_order() {
  // auto makes a copy, so the reversal leaves the shared static list in its own order.
  auto out = record_types();
  std::reverse(out.begin(), out.end());
  return out;
}

const RecordType* record_type_by_set_name(std::string_view set_name) {
  for (auto* t : record_types())
    if (t->set_name == set_name) return t;
  return nullptr;
}

}  // namespace qv
