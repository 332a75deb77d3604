// The app's own file of trusted host keys (~/.quorvane/known_hosts, OpenSSH format) and trust on
// first use scoped to the host names the user confirmed in one connection attempt. Fingerprints and
// the private-key loader are keys/loader.
#pragma once
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "keys/loader.hpp"
#include "term/ssh/connection.hpp"

namespace qv::term {

namespace fs = std::filesystem;

// known_hosts_path: KNOWN_HOSTS_PATH, the home folder, ".quorvane", "known_hosts".
fs::path known_hosts_path();

// host_spec: the host itself for port 22, else "[host]:port". A port that does not convert to an
// integer counts as 22.
std::string host_spec(const std::string& host, int port = 22);
std::string host_spec(const std::string& host, const nlohmann::ordered_json& port);

// KnownHosts: an in-memory host-key store in the OpenSSH known_hosts format. Every line that add or
// remove did not change (comments, blank lines, markers, unknown or damaged keys, and entries of
// other names) is written back byte for byte as it was read.
class KnownHosts {
 public:
  struct Entry {
    std::string host;      // the name as written (one of the comma-separated names)
    std::string key_type;  // e.g. "ssh-ed25519"
    std::string blob;      // public blob in SSH wire encoding
  };

  // parse: the store for a file's text; unparsable_lines tells how many lines were kept verbatim.
  static KnownHosts parse(const std::string& text);
  // load: reads path. Absent file: empty store and true. Unreadable file: empty store and false
  // (such a store must never be saved over the file).
  static KnownHosts load(const fs::path& path, bool* read_ok = nullptr);

  // keys_for: (key type, blob) pairs stored under a name matching kh_name (plain or hashed names).
  std::vector<std::pair<std::string, std::string>> keys_for(const std::string& kh_name) const;
  // add: stores (kh_name, type, blob); an entry with the same name and type is replaced.
  void add(const std::string& kh_name, const std::string& key_type, const std::string& blob);
  // remove: drops every entry stored under exactly that name (a line left without a name goes);
  // returns whether any was.
  bool remove(const std::string& name);
  // entries: every (name, type, key) in file order, one per name of a multi-name line.
  std::vector<Entry> entries() const;
  std::string serialize() const;
  size_t unparsable_lines() const { return unparsable_; }

 private:
  struct Line {
    bool parsed = false;
    bool changed = false;            // rebuilt from its fields when written
    std::string raw;                 // the text as read (without its "\n")
    std::vector<std::string> names;  // parsed lines
    std::string key_type, blob;
  };
  std::vector<Line> lines_;
  size_t unparsable_ = 0;
};

// KnownHostsError: the known-hosts file could not be read, or a name cannot be written to it whole; the
// file is not rewritten.
struct KnownHostsError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// HostKeyUnknown: a presented key that is neither trusted nor accepted in this attempt.
class HostKeyUnknown : public std::runtime_error {
 public:
  HostKeyUnknown(std::string host, SshKey key, std::optional<std::string> kh_name = std::nullopt);
  std::string host;
  SshKey key;
  std::string key_type;
  std::string fingerprint;
  std::string host_spec;
  std::string hop = "dest";
};

// HostKeyMismatch: the server presented a key that differs from the trusted one of its type.
class HostKeyMismatch : public std::runtime_error {
 public:
  HostKeyMismatch(std::string host, std::string expected_fp, std::string got_fp);
  std::string host;  // the looked-up name (its known-hosts name)
  std::string expected_fp, got_fp;
};

// HostKeyPolicy: decides about a presented key that the connection's loaded store does not hold.
// Called on the connection's I/O thread during the connect; throwing stops the connect.
class HostKeyPolicy {
 public:
  virtual ~HostKeyPolicy() = default;
  virtual void missing_host_key(KnownHosts& client_keys, const std::string& hostname, const SshKey& key) = 0;
};

// ScopedAcceptPolicy: trusts (and saves) a missing key only for names the user confirmed in this
// attempt. When a fingerprint was shown for a name (accepted_fingerprints), only a key with exactly
// that fingerprint is trusted; another key is unknown again.
class ScopedAcceptPolicy : public HostKeyPolicy {
 public:
  explicit ScopedAcceptPolicy(std::set<std::string> accepted_names = {},
                              std::map<std::string, std::string> accepted_fingerprints = {},
                              fs::path path = known_hosts_path());
  void missing_host_key(KnownHosts& client_keys, const std::string& hostname, const SshKey& key) override;

  std::set<std::string> accepted_names;
  std::map<std::string, std::string> accepted_fingerprints;
  fs::path path;
};

// RejectUnknownPolicy: refuses every missing key.
class RejectUnknownPolicy : public HostKeyPolicy {
 public:
  void missing_host_key(KnownHosts& client_keys, const std::string& hostname, const SshKey& key) override;
};

// load_client_host_keys: the store every SSH client starts with: the file when it exists, load
// errors ignored (an empty store).
KnownHosts load_client_host_keys(const fs::path& path = known_hosts_path());

// is_plain_known_hosts_name: whether name, written as a line's host field, reads back as exactly that
// one name: not empty, no white space, control character or comma, and not led by "#" (a comment),
// "@" (a marker), "|" (a hashed name) or "!" (a negation).
bool is_plain_known_hosts_name(const std::string& name);

// add_known_host_spec: trusts and saves one key under the exact kh_name (under the process-wide lock).
// Throws KnownHostsError when kh_name is not a plain known-hosts name or the existing file cannot be
// read (the file is then left untouched), std::system_error when writing fails.
void add_known_host_spec(const std::string& kh_name, const SshKey& key, const fs::path& path = known_hosts_path());
void add_known_host(const std::string& host, int port, const SshKey& key, const fs::path& path = known_hosts_path());

// list_known_hosts: [{host, key_type, fingerprint}] in file order; an absent file gives [].
nlohmann::ordered_json list_known_hosts(const fs::path& path = known_hosts_path());

// forget_host: removes every key stored under exactly that name; {"ok": true}. Throws
// KnownHostsError when the existing file cannot be read (it is then left untouched).
nlohmann::ordered_json forget_host(const std::string& host, const fs::path& path = known_hosts_path());

}  // namespace qv::term
