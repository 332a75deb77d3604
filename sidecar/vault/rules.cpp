/*
 * Checks and normalises the values a vault change may store, and converts between hosts and the
 * text references that point at them. The validators return the cleaned value or throw a
 * VaultError naming the field, so a caller can store the result directly. WireGuard text is
 * checked ahead of time by WgCheck, which keeps the result or the failure until the value is asked
 * for. host_ref_for writes references and parse_host_ref reads them back, so their formats must
 * change together.
 */
#include "vault/rules.hpp"

#include <stdexcept>

#include "core/pyrules.hpp"
#include "core/params.hpp"
#include "vault/wg_config.hpp"

namespace qv::vault_writer {

// Throws on every path. Callers rely on that: validate_port dereferences its optional right after
// this call, and validate_pf_type ends with it instead of a return.
void raise_validation(const std::string& field, const std::string& reason) {
  ojson data = ojson::object();
  data["field"] = field;
  if (!reason.empty()) data["reason"] = reason;
  throw VaultError(VaultError::Kind::Validation, "validation_error", std::move(data));
}

void raise_not_found() { throw VaultError(VaultError::Kind::NotFound, "not_found"); }

void raise_in_use(const std::string& data_key, const ojson& names) {
  ojson data = ojson::object();
  data[data_key] = names;
  throw VaultError(VaultError::Kind::InUse, "in_use", std::move(data));
}

bool non_empty_map(const ojson& params, std::string_view key) {
  const ojson& m = param::member(params, key);
  return m.is_object() && !m.empty();
}

std::string require(const ojson& v, const std::string& field) {
  // Trimming comes before the emptiness test, so a value of blanks alone is refused like a missing
  // one.
  std::string t = strip(param::text(v));
  if (t.empty()) raise_validation(field);
  return t;
}

namespace {

// port_in_range: the value as an integer in 1..65535, or none.
std::optional<int64_t> port_in_range(const ojson& v) {
  auto n = to_int(v);
  if (!n || *n < 1 || *n > 65535) return std::nullopt;
  return n;
}

bool is_empty_text(const ojson& v) { return v.is_string() && v.get_ref<const std::string&>().empty(); }

}  // namespace

int64_t validate_port(const ojson& v) {
  // Only null and the empty text ask for the default. 0 is a given value and is refused as out of
  // range.
  if (v.is_null() || is_empty_text(v)) return 22;
  auto n = port_in_range(v);
  if (!n) raise_validation("port");
  return *n;
}

std::string validate_protocol(const ojson& v) {
  if (!v.is_string()) return "ssh";
  // Nothing is refused here: " Telnet " gives "telnet", and any other text gives "ssh".
  std::string p = lower(strip(v.get_ref<const std::string&>()));
  return p == "telnet" ? "telnet" : "ssh";
}

std::string validate_address(const ojson& v) {
  std::string a = require(v, "address");
  // Outer blanks are already trimmed by require, so a space found here lies inside the address.
  if (a.find(' ') != std::string::npos || cp_len(a) > 255) raise_validation("address");
  return a;
}

std::string validate_notes(const ojson& v) {
  std::string n = strip(param::text(v));
  if (cp_len(n) > 2000) raise_validation("notes");
  return n;
}

std::string validate_wg(const ojson& v, const std::string& field) {
  std::string text = param::text(v);
  // Blank text means no configuration and skips the parser. Other text is returned as given,
  // untrimmed, once it has passed.
  if (strip(text).empty()) return "";
  try {
    wg::validate_wg_quick(text);
  } catch (const wg::WgError&) {
    raise_validation(field);
  }
  return text;
}

WgCheck WgCheck::check(const ojson& params) {
  WgCheck c;
  // Without a wg_config there is nothing to check, and the result equals a default WgCheck.
  if (!param::present(params, "wg_config")) return c;
  c.checked_ = param::member(params, "wg_config");
  try {
    c.text_ = validate_wg(c.checked_);
  } catch (...) {
    // The failure is stored rather than thrown, so it surfaces only if the operation reaches
    // value().
    c.failure_ = std::current_exception();
  }
  return c;
}

std::string WgCheck::value(const ojson& v) const {
  // Comes before the stored failure: a text other than the one checked is a programming error, not
  // bad input, hence the logic_error.
  if (v != checked_) throw std::logic_error("wg_config stored without its check");
  if (failure_) std::rethrow_exception(failure_);
  return text_;
}

std::string validate_pf_type(const ojson& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s == "L" || s == "R") return s;
  }
  raise_validation("pf_type");
}

// Unlike validate_port there is no default, so null is refused too.
int64_t validate_pf_port(const ojson& v, const std::string& field) {
  auto n = port_in_range(v);
  if (!n) raise_validation(field);
  return *n;
}

std::string validate_pf_bind(const ojson& v, const std::string& pf_type) {
  std::string b = strip(param::text(v));
  // Only "L" rules must bind to a loopback address; for "R" any text passes, the empty one
  // included.
  if (pf_type == "L" && !is_loopback_bind(b)) raise_validation("bound_address");
  return b;
}

std::string validate_pf_hostname(const ojson& v, const std::string& pf_type) {
  if (pf_type == "L") return require(v, "hostname");
  return strip(param::text(v));
}

ojson bits_or_default(const ojson& v) {
  // Null, 0 and empty text take the default; other values are returned without a range check.
  if (!truthy(v)) return 3072;
  return v;
}

// A string is used without the quotes dump() would add, so the id 7 and the id "7" both give 7.
std::string id_text(const ojson& id) { return id.is_string() ? id.get<std::string>() : id.dump(); }

std::optional<std::string> server_id_text(const ojson& host) {
  if (!host.is_object()) return std::nullopt;
  auto ri = host.find("remote_instance");
  if (ri == host.end() || !ri->is_object()) return std::nullopt;
  auto id = ri->find("id");
  if (id == ri->end() || id->is_null()) return std::nullopt;
  return id_text(*id);
}

std::string host_ref_for(const ojson& host) {
  if (!host.is_object()) return "";
  // The server id wins when a host has both. A host with only local id 12 gives "local:12", and
  // one with neither, or with id 0, gives an empty text.
  if (auto sid = server_id_text(host)) return *sid;
  auto id = host.find("id");
  if (id == host.end() || !truthy(*id)) return "";
  return "local:" + id_text(*id);
}

namespace {
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}
}  // namespace

// "local:12" gives Local with 12, and "345" gives Server with "345". Null, blank text, "local:0"
// and "abc" return out with its default kind, which list_hosts treats as no jump host.
ParsedHostRef parse_host_ref(const ojson& ref) {
  ParsedHostRef out;
  if (!ref.is_string()) return out;
  std::string r = strip(ref.get_ref<const std::string&>());
  if (r.empty()) return out;
  if (r.rfind("local:", 0) == 0) {
    auto n = to_int(ojson(r.substr(6)));
    if (!n || *n == 0) return out;
    out.kind = ParsedHostRef::Local;
    out.local_id = *n;
    return out;
  }
  // The server id stays text after this check, so its length is not bound by an integer type and
  // it can be compared directly with server_id_text.
  if (!all_digits(r)) return out;
  out.kind = ParsedHostRef::Server;
  out.server_id = r;
  return out;
}

}  // namespace qv::vault_writer
