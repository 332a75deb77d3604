/*
 * Turns stored vault records into the replies shown to the page, and generates passwords. The
 * builders read through field, text and rel_id, which absorb absent members, nulls and relations
 * stored as bare ids, so a builder needs no checks of its own for them. Secrets are reduced to
 * has_ flags rather than copied. The functions keep no state between calls.
 */
#include "vault/records.hpp"

#include <algorithm>

#include "core/params.hpp"
#include "core/pyrules.hpp"
#include "core/random.hpp"

namespace qv::vault_records {

namespace {

// label_else_address: the host's label, else its address, else null.
ojson label_else_address(const ojson& host) {
  // Truthiness decides, so an empty label gives way to the address just as a null one does.
  ojson l = field(host, "label");
  if (truthy(l)) return l;
  ojson a = field(host, "address");
  if (truthy(a)) return a;
  return nullptr;
}

}  // namespace

ojson field(const ojson& rec, const char* key) {
  if (!rec.is_object()) return nullptr;
  auto it = rec.find(key);
  return it == rec.end() ? ojson(nullptr) : *it;
}

ojson text(const ojson& rec, const char* key) {
  ojson v = field(rec, key);
  // Only null is replaced. A value of another type, such as a number, is returned unchanged rather
  // than converted to text.
  return v.is_null() ? ojson("") : v;
}

ojson rel_id(const ojson& rel) {
  if (rel.is_object()) return field(rel, "id");
  // Falsy ids such as 0 or an empty string also mean no relation and become null.
  if (rel.is_null() || !truthy(rel)) return nullptr;
  return rel;
}

ojson host_record(const ojson& host, const ojson& tag_ids, const ojson& jump) {
  ojson cfg = field(host, "ssh_config");
  bool has_cfg = cfg.is_object();
  ojson ident = has_cfg ? field(cfg, "identity") : ojson(nullptr);
  ojson group = field(host, "group");
  // Members appear in the reply in the order they are assigned here, and the tests compare that
  // order exactly, so moving a line changes the output.
  ojson r = ojson::object();
  r["id"] = field(host, "id");
  r["label"] = text(host, "label");
  ojson proto = field(host, "protocol");
  r["address"] = text(host, "address");
  r["protocol"] = truthy(proto) ? proto : ojson("ssh");
  r["notes"] = text(host, "notes");
  r["port"] = has_cfg ? field(cfg, "port") : ojson(nullptr);
  // Null means there is no resolved identity to read, while an empty text means the identity has
  // no username. The identity_id below can still be set when the identity is only a bare id.
  r["username"] = ident.is_object() ? text(ident, "username") : ojson(nullptr);
  r["identity_id"] = has_cfg ? rel_id(field(cfg, "identity")) : ojson(nullptr);
  r["group"] = group.is_object() ? text(group, "label") : ojson(nullptr);
  r["group_id"] = rel_id(group);
  r["startup_snippet_id"] = has_cfg ? rel_id(field(cfg, "startup_snippet")) : ojson(nullptr);
  r["tag_ids"] = tag_ids.is_array() ? tag_ids : ojson::array();
  bool has_jump = jump.is_object();
  r["jump_host_id"] = has_jump ? field(jump, "id") : ojson(nullptr);
  r["jump_host_label"] = has_jump ? label_else_address(jump) : ojson(nullptr);
  // The configuration text may hold a private key, so the record tells only whether there is one.
  // An empty text counts as none.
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
  // Only the presence of a password is answered; an empty password counts as none.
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
  // Only null or absent gives "L"; another stored value is answered as it is.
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
  // The default is chosen before clamping: 0 gives 20, while 5 is raised to 8, 500 lowered to 128
  // and a negative length raised to 8.
  length = std::clamp<int64_t>(length == 0 ? 20 : length, 8, 128);
  bool symbols = param::flag(params, "symbols", true);
  std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  if (symbols) alphabet += PW_SYMBOLS;
  // Uniform draws: bytes at or above the largest multiple of the alphabet size are drawn again.
  const unsigned n = unsigned(alphabet.size());
  // With symbols n is 82 and 256 % 82 is 10, so limit is 246 and each character matches exactly 3
  // byte values. Without them n is 62 and limit is 248, 4 values each. Taking the remainder of
  // every byte would favour the first characters.
  const unsigned limit = 256 - 256 % n;
  std::string out;
  while (int64_t(out.size()) < length) {
    // Twice the needed bytes are drawn so that one round usually suffices despite rejected ones.
    // If too many are rejected, the outer loop draws again, and the break drops the surplus.
    for (unsigned char b : random_bytes(size_t(length) * 2)) {
      if (b >= limit) continue;
      out += alphabet[b % n];
      if (int64_t(out.size()) == length) break;
    }
  }
  return out;
}

}  // namespace qv::vault_records
