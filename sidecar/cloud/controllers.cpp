/*
 * Carries one sync exchange from request to local state: the request goes out through the API
 * client, BulkTransformer or AccountManager applies the reply, and the configuration is written.
 * The WriteGate is asked after the network call and before anything local changes, because the
 * account may have changed while the reply was on its way. For the bulk, `last_synced` is stored
 * last, so a reply that fails to apply leaves the earlier value in place. Field encryption works
 * record by record with the session cipher, which the constructor requires.
 */
#include "cloud/controllers.hpp"

#include "core/crypto/rncryptor.hpp"
#include "cloud/transformers.hpp"
#include "core/pyrules.hpp"
#include "core/storage.hpp"

namespace qv::cloud {

CryptoController::CryptoController(std::shared_ptr<const RNCryptor> cryptor) : cryptor_(std::move(cryptor)) {
  // Refusing a null cipher here lets cryptor(), encrypt and decrypt dereference it without a
  // check.
  if (!cryptor_) throw SyncFailure("no session cipher");
}

// Works on a copy of each value and writes back field by field, so a throw on a later field leaves
// the earlier ones already sealed in the record.
Model& CryptoController::encrypt(Model& record, Sealed* kept) const {
  for (const auto& name : record.type().crypto_fields) {
    ojson v = record.get(name);
    if (!truthy(v)) continue;
    if (!v.is_string()) throw SyncFailure(record.type().name + "." + name + " holds a non-text value");
    std::string& plain = v.get_ref<std::string&>();
    std::string sealed = cryptor_->encrypt(plain);
    // This has to come before set_raw, which moves `sealed` away; here it is still copied as the
    // key. The plaintext can be moved because sealing is done with it.
    if (kept && is_valid_utf8(plain)) kept->emplace(sealed, std::move(plain));
    record.set_raw(name, std::move(sealed));
  }
  return record;
}

Model& CryptoController::decrypt(Model& record, const Sealed* known) const {
  for (const auto& name : record.type().crypto_fields) {
    ojson v = record.get(name);
    if (!truthy(v)) continue;
    if (!v.is_string()) throw CryptorException(CryptorError::DecodeFailed, "Can not decode cipher text!");
    const std::string& text = v.get_ref<const std::string&>();
    // Without `known` the iterator is only a placeholder: the test on the next line looks at
    // `known` first and so never compares or reads it.
    auto hit = known ? known->find(text) : Sealed::const_iterator();
    record.set_raw(name, known && hit != known->end() ? hit->second : cryptor_->decrypt(text));
  }
  return record;
}

ojson AccountSettings::json() const {
  ojson o = ojson::object();
  o["synchronize_key"] = synchronize_key;
  o["agent_forwarding"] = agent_forwarding;
  return o;
}

const std::vector<std::string>& AccountManager::setting_names() {
  static const std::vector<std::string> names = {"synchronize_key", "agent_forwarding"};
  return names;
}

void AccountManager::set_settings(const ojson& settings) {
  if (!settings.is_object()) throw SyncFailure("account settings are not an object");
  // All names are checked before the first one is set, so an incomplete object cannot leave one
  // new setting beside an old one.
  for (const auto& name : setting_names())
    if (!settings.contains(name)) throw SyncFailure("account settings without " + name);
  for (const auto& name : setting_names()) config_.set("Settings", name, truthy(settings.at(name)) ? "yes" : "no");
  config_.write();
}

AccountSettings AccountManager::get_settings() const {
  // The comparison is exact: a stored "no", or any other text such as "true", reads as false.
  auto yes = [&](const std::string& name) { return config_.get_safe("Settings", name, "yes").value_or("yes") == "yes"; };
  AccountSettings s;
  s.synchronize_key = yes("synchronize_key");
  s.agent_forwarding = yes("agent_forwarding");
  return s;
}

namespace {

std::string user_option(const Config& config, const char* key) {
  std::string v = config.get_safe("User", key).value_or("");
  if (v.empty()) throw SyncFailure(std::string("no User ") + key + " in the configuration");
  return v;
}

}  // namespace

// The members are set up in declaration order, so a null cipher is reported before a missing
// username or apikey. The configuration and the gate are held by reference and must outlive the
// controller.
ApiController::ApiController(Config& config, std::shared_ptr<const RNCryptor> cipher, const WriteGate& gate)
    : config_(config),
      gate_(gate),
      crypto_(std::move(cipher)),
      account_manager_(config),
      api_(user_option(config, "username"), user_option(config, "apikey")) {}

void ApiController::store_last_synced(const std::string& now) {
  gate_.write([&] {
    config_.set("CloudSynchronization", "last_synced", now);
    config_.write();
  });
}

void ApiController::get_bulk(ApplicationStorage& storage) {
  ojson reply = api_.get(BULK_ENDPOINT);
  gate_.check();
  BulkTransformer transformer(storage, crypto_, account_manager_);
  Applied applied = transformer.to_model(reply, ReplyKind::Pull);
  store_last_synced(applied.last_synced);
}

void ApiController::get_settings() {
  // The request runs outside gate_.write, so the gate is held only for the short local write and
  // not for the wait on the network.
  ojson reply = api_.get(SETTINGS_ENDPOINT);
  gate_.write([&] { account_manager_.set_settings(reply); });
}

void ApiController::put_setting() {
  ojson reply = api_.put(SETTINGS_ENDPOINT, account_manager_.get_settings().json());
  gate_.write([&] { account_manager_.set_settings(reply); });
}

void ApiController::post_bulk(ApplicationStorage& storage) {
  std::string last_synced = config_.get_safe("CloudSynchronization", "last_synced").value_or("");
  if (last_synced.empty()) throw SyncFailure("push before the first pull: no last_synced");
  BulkTransformer transformer(storage, crypto_, account_manager_);
  ojson request = transformer.to_payload(last_synced);
  ojson reply = api_.post(BULK_ENDPOINT, request);
  gate_.check();
  Applied applied = transformer.to_model(reply, ReplyKind::PushReply);
  store_last_synced(applied.last_synced);
}

}  // namespace qv::cloud
