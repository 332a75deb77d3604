// The sync's bulk mapping: any reply of the cloud, applied as a pull to a store that holds records
// of every set, is mapped or refused cleanly (SyncFailure), and the store it leaves writes out and
// reads back the same; building the next push from it fails only cleanly too. Text values written
// "seal:TEXT" are sealed with the account's cipher first, so that replies reach the mapping of
// opened fields and not only the quarantine.
#include "cloud/controllers.hpp"
#include "cloud/rncryptor.hpp"
#include "cloud/transformers.hpp"
#include "core/json_io.hpp"
#include "core/settings.hpp"
#include "core/storage.hpp"
#include "fuzz_common.hpp"

namespace {

using qv::ojson;

const std::shared_ptr<const qv::RNCryptor>& cipher() {
  static const auto c = std::make_shared<const qv::RNCryptor>("fuzz account pw", std::string("saltsalt"), std::string("hmachmac"));
  return c;
}

// seal_marked: the reply with every "seal:TEXT" string sealed.
void seal_marked(ojson& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s.rfind("seal:", 0) == 0) v = cipher()->encrypt(s.substr(5));
  } else if (v.is_structured()) {
    for (auto& child : v) seal_marked(child);
  }
}

ojson remote(int id) { return {{"id", id}, {"state", "synced"}, {"updated_at", "2026-01-01T00:00:00Z"}}; }

// seed_store: one record of each kind, some synced and some pending, related to each other.
void seed_store(qv::ApplicationStorage& st) {
  auto put = [&](const qv::RecordType& t, ojson r) { st.raw_list(t).push_back(std::move(r)); };
  put(qv::Group::type(), {{"id", 1}, {"label", "prod"}, {"parent_group", nullptr}, {"remote_instance", remote(501)}});
  put(qv::Group::type(), {{"id", 2}, {"label", "web"}, {"parent_group", 1}, {"remote_instance", nullptr}});
  put(qv::SshKey::type(), {{"id", 3}, {"label", "k"}, {"private_key", "pk"}, {"public_key", "pub"}, {"remote_instance", remote(502)}});
  put(qv::Identity::type(), {{"id", 4}, {"label", "ops"}, {"username", "ops"}, {"password", "pw"}, {"ssh_key", 3},
                             {"remote_instance", remote(503)}});
  put(qv::SshConfig::type(), {{"id", 5}, {"port", 2222}, {"identity", 4}, {"wg_config", ""}, {"remote_instance", nullptr}});
  put(qv::Host::type(), {{"id", 6}, {"label", "h"}, {"address", "10.0.0.5"}, {"group", 2}, {"ssh_config", 5},
                         {"remote_instance", remote(504)}});
  put(qv::Tag::type(), {{"id", 7}, {"label", "red"}, {"remote_instance", remote(505)}});
  put(qv::TagHost::type(), {{"id", 8}, {"tag", 7}, {"host", 6}, {"remote_instance", nullptr}});
  put(qv::Snippet::type(), {{"id", 9}, {"label", "s"}, {"script", "uptime"}, {"remote_instance", remote(506)}});
  put(qv::PFRule::type(), {{"id", 10}, {"label", "pg"}, {"host", 6}, {"pf_type", "L"}, {"remote_instance", remote(507)}});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path dir = qvfuzz::private_home() / "bulk";
  auto reply = qv::parse_json(qvfuzz::text(data, size));
  if (!reply) return 0;
  seal_marked(*reply);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  qv::Config cfg{qv::AppCommand{dir}};
  cfg.set("Settings", "synchronize_key", size % 2 ? "yes" : "no");
  cfg.write();
  qv::cloud::CryptoController crypto{cipher()};
  qv::cloud::AccountManager accounts{cfg};
  auto open = [&] {
    return qv::ApplicationStorage(qv::AppCommand{dir}, cipher(), qv::SaveKind::Sync, qv::ReadKind::Plain, qv::DeleteKind::Soft);
  };
  qv::ApplicationStorage st = open();
  seed_store(st);
  st.driver().sync();
  try {
    qv::cloud::BulkTransformer(st, crypto, accounts).to_model(*reply, qv::cloud::ReplyKind::Pull);
  } catch (const qv::cloud::SyncFailure&) {
    return 0;  // the view is dropped
  }
  ojson mapped = st.driver().contents();
  st.driver().sync();
  qvfuzz::require(open().driver().contents() == mapped, "a mapped store does not read back the same");
  try {
    (void)qv::cloud::BulkTransformer(st, crypto, accounts).to_payload("2026-01-01T00:00:00Z");
  } catch (const qv::cloud::SyncFailure&) {
  }
  return 0;
}
