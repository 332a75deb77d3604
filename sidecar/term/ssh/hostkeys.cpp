/*
 * Keeps trusted host keys as a list of text lines, parsed where possible, and decides what happens
 * to a key that is not among them. Text becomes lines in parse, lookups compare names and return
 * key blobs, and serialize turns the lines back into text, rebuilding only changed ones. The
 * functions that alter the file load it, change the store and save it while holding one
 * process-wide mutex, so that concurrent changes are not lost. A policy either throws to stop the
 * connect or adds the key to the connection's store and then tries to save it.
 */
#include "term/ssh/hostkeys.hpp"

#include <libssh/libssh.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "core/files.hpp"
#include "core/logging.hpp"
#include "core/pyrules.hpp"
#include "core/random.hpp"

namespace qv::term {

namespace {

// The one lock around every read-change-write of a known-hosts file.
std::mutex& save_lock() {
  // A function-local static is created on first use, in a thread-safe way, so it does not depend
  // on the initialization order of other globals.
  static std::mutex m;
  return m;
}

// Runs of blanks count as one separator and no empty field is returned, so callers may read the
// first character of any field.
std::vector<std::string> split_ws(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// Unlike split_ws, this keeps empty fields: "a,,b" gives "a", "" and "b", and an empty string
// gives one empty field.
std::vector<std::string> split_commas(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  for (;;) {
    size_t j = s.find(',', i);
    out.push_back(s.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return out;
}

// name_matches: a plain name equal to kh_name, or an OpenSSH hashed name "|1|salt|hash" of kh_name.
bool name_matches(const std::string& name, const std::string& kh_name) {
  if (name.rfind("|1|", 0) != 0) return name == kh_name;
  // The search starts after the three characters of "|1|", so it finds the bar between salt and
  // hash.
  size_t bar = name.find('|', 3);
  if (bar == std::string::npos) return false;
  std::string salt, hash;
  if (!base64_decode(name.substr(3, bar - 3), salt) || !base64_decode(name.substr(bar + 1), hash)) return false;
  // A hashed name cannot be turned back into a host. The candidate is hashed instead, as HMAC-SHA1
  // with the decoded salt as the key, and the raw digest is compared with the stored one.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha1(), salt.data(), int(salt.size()), reinterpret_cast<const unsigned char*>(kh_name.data()),
            kh_name.size(), md, &len))
    return false;
  return consteq(std::string_view(reinterpret_cast<char*>(md), len), hash);
}

// An SSH public blob begins with its type as a 4-byte big-endian length and the text. For
// "ssh-ed25519" the length bytes are 0, 0, 0, 11. Requiring the same type as the line's text field
// catches damaged or mismatched lines.
bool blob_type_is(const std::string& blob, const std::string& type) {
  if (blob.size() < 4) return false;
  uint32_t n = (uint32_t(uint8_t(blob[0])) << 24) | (uint32_t(uint8_t(blob[1])) << 16) |
               (uint32_t(uint8_t(blob[2])) << 8) | uint8_t(blob[3]);
  // The size was checked to be at least 4, so the subtraction cannot wrap, and the length is
  // checked against the bytes that remain.
  return n <= blob.size() - 4 && blob.compare(4, n, type) == 0;
}

log::Logger logger() { return log::get("quorvane.term"); }

}  // namespace

fs::path known_hosts_path() { return home_dir() / ".quorvane" / "known_hosts"; }

std::string host_spec(const std::string& host, int port) {
  // Saving and looking up must use the same form, or a stored key is not found: "db" stays "db" on
  // port 22 and becomes "[db]:2222" on port 2222.
  if (port == 22) return host;
  return "[" + host + "]:" + std::to_string(port);
}

std::string host_spec(const std::string& host, const nlohmann::ordered_json& port) {
  auto p = to_int(port);
  return host_spec(host, p ? int(*p) : 22);
}

// ---------------------------------------------------------------------------------------------
// KnownHosts

KnownHosts KnownHosts::parse(const std::string& text) {
  KnownHosts kh;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    std::string raw = text.substr(i, j == std::string::npos ? std::string::npos : j - i);
    // Moves past the newline, so text ending in "\n" does not produce an extra empty line.
    i = j == std::string::npos ? text.size() : j + 1;
    Line ln;
    ln.raw = raw;
    std::string body = raw;
    // The carriage return is removed only from the copy being parsed; raw keeps it, so an
    // unchanged line retains its Windows line ending.
    if (!body.empty() && body.back() == '\r') body.pop_back();
    auto f = split_ws(body);
    bool blank_or_comment = f.empty() || f[0][0] == '#';
    // A usable line has names, type and key; further fields are a comment and are not stored
    // separately. Lines starting with "@" carry a marker before the names, so they are kept only
    // as raw text.
    if (!blank_or_comment && f.size() >= 3 && f[0][0] != '@') {
      std::string blob;
      if (base64_decode(f[2], blob) && blob_type_is(blob, f[1])) {
        ln.parsed = true;
        ln.names = split_commas(f[0]);
        ln.key_type = f[1];
        ln.blob = blob;
      }
    }
    // Counts each line that has content but gave no key, marker lines included. Such lines still
    // stay in lines_ and are written back.
    if (!ln.parsed && !blank_or_comment) ++kh.unparsable_;
    kh.lines_.push_back(std::move(ln));
  }
  return kh;
}

KnownHosts KnownHosts::load(const fs::path& path, bool* read_ok) {
  if (read_ok) *read_ok = true;
  std::error_code ec;
  // Only a definite "does not exist" counts as absent. If the check itself fails, the read is
  // attempted, so an access error is reported through read_ok and not taken for a missing file.
  if (!fs::exists(path, ec) && !ec) return KnownHosts();
  auto text = read_file(path);
  if (!text) {
    // Tells callers that the empty store does not reflect the file; the functions that save refuse
    // to continue on this.
    if (read_ok) *read_ok = false;
    logger()->warn("known_hosts ilegível — tratando como vazio");
    return KnownHosts();
  }
  KnownHosts kh = parse(*text);
  if (kh.unparsable_lines() > 0) logger()->warn("known_hosts ilegível — tratando como vazio");
  return kh;
}

std::vector<std::pair<std::string, std::string>> KnownHosts::keys_for(const std::string& kh_name) const {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& ln : lines_) {
    if (!ln.parsed) continue;
    for (auto& n : ln.names)
      if (name_matches(n, kh_name)) {
        out.emplace_back(ln.key_type, ln.blob);
        // One matching name is enough; going on could return the same key twice for a line that
        // lists the name twice.
        break;
      }
  }
  return out;
}

void KnownHosts::add(const std::string& kh_name, const std::string& key_type, const std::string& blob) {
  // Only a line whose sole name is kh_name is replaced. Changing the key of "a,b" for "a" would
  // change it for "b" too, so that line stays and a new one is appended. Hashed names are not
  // matched here either.
  for (auto& ln : lines_)
    if (ln.parsed && ln.key_type == key_type && ln.names.size() == 1 && ln.names[0] == kh_name) {
      // Adding the same key again does not mark the line, so its original text, including any
      // trailing comment, is kept.
      if (ln.blob != blob) ln.changed = true;
      ln.blob = blob;
      return;
    }
  Line ln;
  ln.parsed = true;
  ln.changed = true;
  ln.names = {kh_name};
  ln.key_type = key_type;
  ln.blob = blob;
  lines_.push_back(std::move(ln));
}

bool KnownHosts::remove(const std::string& name) {
  bool any = false;
  std::vector<Line> kept;
  for (auto& ln : lines_) {
    if (ln.parsed) {
      // This is a literal comparison, so a hashed entry is removed only when its full "|1|..."
      // text is given, not when the host name behind it is.
      auto it = std::find(ln.names.begin(), ln.names.end(), name);
      if (it != ln.names.end()) {
        any = true;
        ln.changed = true;
        std::erase(ln.names, name);
        // Empty names, left by input such as "a,,b", would put stray commas in the rebuilt line.
        std::erase(ln.names, "");
        // The rebuilt line must not read as a comment or a marker line.
        while (!ln.names.empty() && (ln.names.front()[0] == '#' || ln.names.front()[0] == '@'))
          ln.names.erase(ln.names.begin());
        // Skipping the push drops the line, because no host is left for its key.
        if (ln.names.empty()) continue;
      }
    }
    kept.push_back(std::move(ln));
  }
  lines_ = std::move(kept);
  return any;
}

std::vector<KnownHosts::Entry> KnownHosts::entries() const {
  std::vector<Entry> out;
  for (auto& ln : lines_)
    if (ln.parsed)
      for (auto& n : ln.names) out.push_back({n, ln.key_type, ln.blob});
  return out;
}

std::string KnownHosts::serialize() const {
  std::string out;
  for (auto& ln : lines_) {
    if (!ln.changed) {
      // raw was stored without its newline, so one is added to each line, including a last line
      // that had none.
      out += ln.raw + "\n";
      continue;
    }
    std::string names;
    for (auto& n : ln.names) names += (names.empty() ? "" : ",") + n;
    // A rebuilt line has just names, type and key; a trailing comment or carriage return from the
    // old text is not carried over.
    out += names + " " + ln.key_type + " " + base64_encode(ln.blob) + "\n";
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Errors and policies

HostKeyUnknown::HostKeyUnknown(std::string host_, SshKey key_, std::optional<std::string> kh_name)
    : std::runtime_error("host key unknown: " + host_),
      host(host_),
      key(std::move(key_)),
      key_type(key.type_name()),
      fingerprint(term::fingerprint(key)),
      host_spec(kh_name ? *kh_name : host_) {}

// The base class is initialized first, so the message is built from host_ before host_ is moved
// into the member.
HostKeyMismatch::HostKeyMismatch(std::string host_, std::string expected, std::string got)
    : std::runtime_error("host key mismatch: " + host_),
      host(std::move(host_)),
      expected_fp(std::move(expected)),
      got_fp(std::move(got)) {}

ScopedAcceptPolicy::ScopedAcceptPolicy(std::set<std::string> kh_names, std::map<std::string, std::string> fps,
                                       fs::path p)
    : accepted_names(std::move(kh_names)), accepted_fingerprints(std::move(fps)), path(std::move(p)) {}

void ScopedAcceptPolicy::missing_host_key(KnownHosts& client_keys, const std::string& hostname, const SshKey& key) {
  const std::string& kh_name = hostname;  // already in known-hosts form
  if (!accepted_names.count(kh_name)) throw HostKeyUnknown(hostname, key, kh_name);
  // A retry is a new connection and may meet another key than the one the user saw.
  if (auto it = accepted_fingerprints.find(kh_name); it != accepted_fingerprints.end() && it->second != fingerprint(key))
    throw HostKeyUnknown(hostname, key, kh_name);
  // The connection's own store is updated before the file, so the key is trusted there even if
  // saving fails.
  client_keys.add(kh_name, key.type_name(), key.public_blob());
  try {
    add_known_host_spec(kh_name, key, path);
  } catch (const std::exception&) {
    // The user has already confirmed the key, so a failed save is only logged and the connect
    // continues. The key is then missing from the file and a later connection may have to ask
    // again.
    logger()->warn("Falha ao persistir host key (conexão segue)");
  }
}

void RejectUnknownPolicy::missing_host_key(KnownHosts&, const std::string& hostname, const SshKey& key) {
  throw HostKeyUnknown(hostname, key, hostname);
}

// ---------------------------------------------------------------------------------------------
// File operations

KnownHosts load_client_host_keys(const fs::path& path) { return KnownHosts::load(path); }

namespace {

// The caller must already hold save_lock; taking it here would lock the same non-recursive mutex
// twice. The folder is created first because it may not exist before the first save.
void save_locked(const KnownHosts& kh, const fs::path& path) {
  ensure_dir(path.parent_path());
  write_small_file(path, kh.serialize());  // 0600 from its creation
}

}  // namespace

bool is_plain_known_hosts_name(const std::string& name) {
  if (name.empty() || name[0] == '#' || name[0] == '@' || name[0] == '|' || name[0] == '!') return false;
  // Reading bytes as unsigned keeps those of 0x80 and above, as in UTF-8 names, from turning
  // negative and failing the control-character test.
  for (unsigned char c : name)
    if (c <= 0x20 || c == 0x7f || c == ',') return false;
  return true;
}

void add_known_host_spec(const std::string& kh_name, const SshKey& key, const fs::path& path) {
  // A host's address comes from the vault, a sync or an import: written as it is, a name with a
  // line break, white space or a comma, or one led by a comment, marker, hash or negation sign,
  // would read back as other lines, fields or names, trusting this key for hosts nobody confirmed.
  if (!is_plain_known_hosts_name(kh_name)) throw KnownHostsError("not a plain known_hosts name");
  std::string type = key.type_name();
  {
    // Held from the load to the save. Otherwise two threads could read the same old text and the
    // later save would discard the key added by the first.
    std::lock_guard lk(save_lock());
    bool ok = true;
    KnownHosts kh = KnownHosts::load(path, &ok);
    // Saving the empty store that stands for an unreadable file would erase the keys in it.
    if (!ok) throw KnownHostsError("known_hosts cannot be read");
    kh.add(kh_name, type, key.public_blob());
    save_locked(kh, path);
  }
  logger()->info("Host key confirmada e salva: {} ({})", kh_name, type);
}

void add_known_host(const std::string& host, int port, const SshKey& key, const fs::path& path) {
  add_known_host_spec(host_spec(host, port), key, path);
}

nlohmann::ordered_json list_known_hosts(const fs::path& path) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  std::error_code ec;
  if (!fs::exists(path, ec)) return out;
  KnownHosts kh = KnownHosts::load(path);
  // A line with several names yields one item per name, and hashed names are listed in their
  // hashed form.
  for (auto& e : kh.entries()) {
    nlohmann::ordered_json item;
    item["host"] = e.host;
    item["key_type"] = e.key_type;
    item["fingerprint"] = fingerprint_of_blob(e.blob);
    out.push_back(std::move(item));
  }
  return out;
}

nlohmann::ordered_json forget_host(const std::string& host, const fs::path& path) {
  nlohmann::ordered_json ok;
  ok["ok"] = true;
  std::lock_guard lk(save_lock());
  std::error_code ec;
  // With no file there is nothing to forget, so success is returned without creating one.
  if (!fs::exists(path, ec) && !ec) return ok;
  bool read_ok = true;
  KnownHosts kh = KnownHosts::load(path, &read_ok);
  if (!read_ok) throw KnownHostsError("known_hosts cannot be read");
  // The result is ignored: forgetting a name that is not stored also gives ok, and the file is
  // rewritten either way.
  kh.remove(host);
  save_locked(kh, path);
  return ok;
}

}  // namespace qv::term
