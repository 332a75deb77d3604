// The sync controllers between a sync step and the wire: CryptoController seals and opens the
// encrypted fields of one record with the session cipher, AccountManager keeps the two account
// settings in the configuration, and ApiController runs one exchange with the cloud API (fetch or
// send the bulk, fetch the account settings) and records `last_synced`. They run on the sync step's
// worker thread over the step's own store view and configuration; they never flush the store.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "cloud/api.hpp"
#include "core/exceptions.hpp"
#include "core/models_base.hpp"
#include "core/settings.hpp"

namespace qv {
class ApplicationStorage;
class RNCryptor;
}  // namespace qv

namespace qv::cloud {

// SyncFailure: an exchange that cannot go on (missing account entry or `last_synced`, a malformed
// reply, a record that cannot be sent). The sync step logs it and answers "sync_failed".
class SyncFailure : public QuorvaneException {
 public:
  using QuorvaneException::QuorvaneException;
};

// WriteGate: tells an exchange whether it may still change anything local. The base gate allows
// everything; the sync step's gate refuses once the account changed under it (sign-out, another
// sign-in), so a reply that arrives afterwards writes nothing.
class WriteGate {
 public:
  virtual ~WriteGate() = default;
  // check: throws when the exchange may no longer write.
  virtual void check() const {}
  // write: runs one local write (a configuration write, the store flush) with no account change
  // between the check and the end of the write; throws (without running fn) when refused.
  virtual void write(const std::function<void()>& fn) const { fn(); }
};

// Sealed: sealed texts of one exchange with their plaintexts (valid UTF-8 only). The reply of a push
// returns the texts it was sent as they were, and opening one of them gives back its plaintext.
using Sealed = std::unordered_map<std::string, std::string>;

class CryptoController {
 public:
  using bad_encrypted_exception = CryptorException;

  explicit CryptoController(std::shared_ptr<const RNCryptor> cryptor);
  const RNCryptor& cryptor() const { return *cryptor_; }

  // encrypt: every encrypted field holding a value replaced by its sealed text, in place; an empty
  // text and null are left alone. A non-text value throws SyncFailure. With `kept`, each sealed text
  // whose plaintext is valid UTF-8 is added to it.
  Model& encrypt(Model& record, Sealed* kept = nullptr) const;
  // decrypt: the same with opening; the first field that fails to open (or is not text) ends the
  // call with CryptorException, the fields opened before it stay opened. A text found in `known`
  // takes its plaintext from there, unopened.
  Model& decrypt(Model& record, const Sealed* known = nullptr) const;

 private:
  std::shared_ptr<const RNCryptor> cryptor_;
};

// AccountSettings: the account settings record, the body of the settings endpoint.
struct AccountSettings {
  bool synchronize_key = true;  // the sync carries SSH keys and identities
  bool agent_forwarding = true;  // stored and shown only
  ojson json() const;
};

class AccountManager {
 public:
  // setting_names: synchronize_key, agent_forwarding, in that order.
  static const std::vector<std::string>& setting_names();

  explicit AccountManager(Config& config) : config_(config) {}
  // set_settings: each name stored in the Settings section as "yes" when the object's value is
  // truthy, else "no", and the configuration written once. An object that lacks either name (or a
  // value that is not an object) throws SyncFailure before anything is written.
  void set_settings(const ojson& settings);
  // get_settings: each name true exactly when its Settings value (default "yes") is "yes".
  AccountSettings get_settings() const;

 private:
  Config& config_;
};

class ApiController {
 public:
  static constexpr const char* BULK_ENDPOINT = "v3/terminal/bulk/";
  static constexpr const char* SETTINGS_ENDPOINT = "v2/setting/mobile/";

  // The constructor reads username and apikey from the User section; a missing or empty one throws
  // SyncFailure before any request (and before the caller loads the store).
  ApiController(Config& config, std::shared_ptr<const RNCryptor> cipher, const WriteGate& gate);

  // get_bulk: GET the bulk (200), apply it to the store view, store its `now` as last_synced and
  // write the configuration.
  void get_bulk(ApplicationStorage& storage);
  // get_settings: GET the account settings (200) and store them (set_settings).
  void get_settings();
  // post_bulk: needs last_synced (else SyncFailure before any request); POST the store view's pending
  // records and deletions (201), apply the reply and store its `now` as last_synced.
  void post_bulk(ApplicationStorage& storage);
  // put_setting: PUT the account settings stored in the configuration (get_settings of the account
  // manager) to the settings endpoint (200 or 202) and store the reply (set_settings).
  void put_setting();

 private:
  void store_last_synced(const std::string& now);

  Config& config_;
  const WriteGate& gate_;
  CryptoController crypto_;
  AccountManager account_manager_;
  api::API api_;
};

}  // namespace qv::cloud
