// The vault writer's input rules: the validators every writing operation shares, the raisers of its
// VaultError, and the jump-host reference (HostRef) text. Pure functions over JSON values; parameters
// are read with rpc/params (text members must be text: any other kind throws param::KindError).
#pragma once
#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "app/errors.hpp"
#include "vault/vault_error.hpp"

namespace qv::vault_writer {

// Error raisers: VaultError Validation with data {"field"} (and "reason" when given), NotFound
// without data, InUse with data {data_key: names}.
[[noreturn]] void raise_validation(const std::string& field, const std::string& reason = "");
[[noreturn]] void raise_not_found();
[[noreturn]] void raise_in_use(const std::string& data_key, const ojson& names);

// non_empty_map: params holds key with an object of at least one member (an inline record).
bool non_empty_map(const ojson& params, std::string_view key);

// require: the trimmed text; empty after trimming (or null) → validation_error with field.
std::string require(const ojson& v, const std::string& field);
// validate_port: null or "" → 22; else an integer in 1..65535 (field "port").
int64_t validate_port(const ojson& v);
// validate_protocol: "ssh" or "telnet" (trimmed, lower-cased); anything else, absent included, "ssh".
std::string validate_protocol(const ojson& v);
// validate_address: required, no space character, at most 255 code points (field "address").
std::string validate_address(const ojson& v);
// validate_notes: trimmed text (empty when null), at most 2,000 code points (field "notes").
std::string validate_notes(const ojson& v);
// validate_wg: "" when null or blank; else the text unchanged once the wg-quick shape check
// accepted it (validation_error with the given field). Resolves the Endpoint names (for at most
// wg::ENDPOINT_CHECK_DEADLINE): call it off the event loop and outside STORE_LOCK.
std::string validate_wg(const ojson& v, const std::string& field = "wg_config");

// WgCheck: the check of a host change's wg_config member, made before the change's writing unit
// takes STORE_LOCK, so that no other save waits while its Endpoint names resolve. The writer takes
// its outcome where it would have checked the member, so the change answers as if it had.
class WgCheck {
 public:
  // A change without a wg_config member.
  WgCheck() = default;
  // check: validate_wg of params' wg_config member when present (blocking; no lock held).
  static WgCheck check(const ojson& params);
  // value: for the member v being stored, which must be the one checked (else std::logic_error),
  // what validate_wg gave, or its failure rethrown.
  std::string value(const ojson& v) const;

 private:
  ojson checked_;
  std::string text_;
  std::exception_ptr failure_;
};
// validate_pf_type: exactly "L" or "R" (field "pf_type").
std::string validate_pf_type(const ojson& v);
// validate_pf_port: an integer in 1..65535, no default (field given).
int64_t validate_pf_port(const ojson& v, const std::string& field);
// LOOPBACK_BINDS: the only bind addresses a local ("L") rule is stored with (empty means 127.0.0.1);
// the forwarding runtime (term/forward) refuses any other, so what is stored and what is bound never
// differ.
inline constexpr std::array<std::string_view, 4> LOOPBACK_BINDS = {"", "localhost", "::1", "127.0.0.1"};

// is_loopback_bind: whether addr is exactly one of LOOPBACK_BINDS.
constexpr bool is_loopback_bind(std::string_view addr) {
  for (auto b : LOOPBACK_BINDS)
    if (b == addr) return true;
  return false;
}

// validate_pf_bind: the trimmed text; for "L" one of the loopback binds (field "bound_address").
std::string validate_pf_bind(const ojson& v, const std::string& pf_type);
// validate_pf_hostname: for "L" required (field "hostname"); for "R" the trimmed text.
std::string validate_pf_hostname(const ojson& v, const std::string& pf_type);

// bits_or_default: the RSA size requested by `bits`: absent, null, 0 or empty → 3,072.
ojson bits_or_default(const ojson& v);

// id_text: an id as text (the in-use lists and the HostRef texts): a text as itself, any other
// value as its JSON.
std::string id_text(const ojson& id);

// HostRef: how an SshConfig names its jump host.
// host_ref_for: the server id as decimal text when the host has one, else "local:" and its local
// id, else "" (no host, or a host without id).
std::string host_ref_for(const ojson& host);
// ParsedHostRef: what a reference points at, before looking it up.
struct ParsedHostRef {
  enum Kind { None, Local, Server } kind = None;
  int64_t local_id = 0;     // Local
  std::string server_id;    // Server: decimal digits
};
ParsedHostRef parse_host_ref(const ojson& ref);
// server_id_text: the host's `remote_instance.id` written as decimal text, or none.
std::optional<std::string> server_id_text(const ojson& host);

}  // namespace qv::vault_writer
