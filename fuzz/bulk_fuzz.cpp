// The sync's bulk mapping: a reply from the cloud applied to a small store holding every record set
// (synced, changed and new records, relations, a pending deletion). Byte 0 picks the exchange (bit 0:
// the reply of a push, after the push's request was built) and whether keys are synced (bit 1 off);
// the rest is the reply's JSON, where a text "$S:x" stands for x sealed with the session cipher so
// that entries can open. Applying either fails with SyncFailure or leaves a store that is written
// and loads back the same, whose relations all name stored records, and from which the next push
// can be built; every quarantined entry is appended to the quarantine file as a line that reads back
// as that entry.
#include <nlohmann/json.hpp>

#include "cloud/controllers.hpp"
#include "cloud/quarantine.hpp"
#include "core/crypto/rncryptor.hpp"
#include "cloud/transformers.hpp"
#include "core/files.hpp"
#include "core/json_io.hpp"
#include "core/storage.hpp"
#include "fuzz_common.hpp"

namespace {

namespace fs = std::filesystem;
using qv::ojson;

fs::path dir() {
  static const fs::path d = [] {
    fs::path p = qvfuzz::private_home() / "bulk";
    fs::create_directories(p);
    return p;
  }();
  return d;
}

const std::shared_ptr<const qv::RNCryptor>& cipher() {
  static const auto c = std::make_shared<const qv::RNCryptor>("account pw", std::string("saltsalt"), std::string("hmachmac"));
  return c;
}

ojson remote(int id, const char* state = "synced") {
  return {{"id", id}, {"state", state}, {"updated_at", "2026-01-01T00:00:00Z"}};
}

// The store every input starts from.
const std::string& seed_store() {
  static const std::string text = [] {
    ojson d = ojson::object();
    d["sshkeycrypt_set"] = {{{"id", 1}, {"label", "k"}, {"private_key", "PRIV"}, {"public_key", "PUB"}, {"remote_instance", remote(101)}}};
    d["snippet_set"] = {{{"id", 2}, {"label", "s"}, {"script", "ls"}, {"remote_instance", remote(102, "updated")}}};
    d["identity_set"] = {{{"id", 3}, {"label", "i"}, {"username", "u"}, {"password", "pw"}, {"ssh_key", 1},
                          {"remote_instance", remote(103)}}};
    d["sshconfig_set"] = {{{"id", 4}, {"port", 22}, {"identity", 3}, {"startup_snippet", 2}, {"proxy_jump", "host_set/7"},
                           {"wg_config", ""}, {"remote_instance", remote(104)}},
                          {{"id", 5}, {"port", 2222}, {"proxy_jump", ""}, {"remote_instance", nullptr}}};
    d["tag_set"] = {{{"id", 6}, {"label", "t"}, {"remote_instance", remote(106)}}};
    d["group_set"] = {{{"id", 8}, {"label", "root"}, {"ssh_config", 4}, {"parent_group", nullptr}, {"remote_instance", remote(108)}},
                      {{"id", 9}, {"label", "child"}, {"ssh_config", nullptr}, {"parent_group", 8}, {"remote_instance", remote(109)}},
                      {{"id", 10}, {"label", "new"}, {"ssh_config", 5}, {"parent_group", 9}, {"remote_instance", nullptr}}};
    d["host_set"] = {{{"id", 7}, {"label", "web"}, {"address", "10.0.0.5"}, {"group", 9}, {"ssh_config", 4},
                      {"protocol", "ssh"}, {"notes", ""}, {"remote_instance", remote(107)}},
                     {{"id", 11}, {"label", "db"}, {"address", "10.0.0.6"}, {"group", 10}, {"ssh_config", nullptr},
                      {"protocol", "ssh"}, {"notes", "n"}, {"remote_instance", remote(111, "updated")}},
                     {{"id", 12}, {"label", "fresh"}, {"address", "h"}, {"group", nullptr}, {"ssh_config", 5},
                      {"protocol", "telnet"}, {"notes", ""}, {"remote_instance", nullptr}}};
    d["pfrule_set"] = {{{"id", 13}, {"label", "p"}, {"host", 7}, {"pf_type", "L"}, {"local_port", 8080},
                        {"hostname", "localhost"}, {"remote_port", 80}, {"remote_instance", remote(113)}}};
    d["taghost_set"] = {{{"id", 14}, {"host", 7}, {"tag", 6}, {"remote_instance", remote(114)}},
                        {{"id", 15}, {"host", 12}, {"tag", 6}, {"remote_instance", nullptr}}};
    d["delete_sets"] = {{"host_set", {120}}, {"tag_set", ojson::array()}};
    return d.dump();
  }();
  return text;
}

// seal_marked: every text "$S:x" replaced by x sealed.
void seal_marked(ojson& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s.starts_with("$S:")) v = cipher()->encrypt(s.substr(3));
  } else if (v.is_structured()) {
    for (auto& e : v) seal_marked(e);
  }
}

// relations_hold: every stored relation (an id, or an object with one) names a stored record.
bool relations_hold(qv::ApplicationStorage& st) {
  for (const qv::RecordType* type : qv::record_types())
    for (const ojson& item : st.raw_list(*type)) {
      if (!item.is_object()) continue;
      for (const auto& f : type->fields) {
        if (f.kind != qv::FieldKind::Reference) continue;
        auto it = item.find(f.name);
        if (it == item.end()) continue;
        ojson v = it->is_object() ? it->value("id", ojson(nullptr)) : *it;
        if (qv::empty_id(v)) continue;
        ojson want = qv::coerce_store_id(v);
        bool found = false;
        for (const ojson& target : st.raw_list(f.target()))
          found = found || (target.is_object() && qv::coerce_store_id(target.value("id", ojson(nullptr))) == want);
        if (!found) return false;
      }
    }
  return true;
}

// as_json: the value with member order set aside.
nlohmann::json as_json(const ojson& v) { return nlohmann::json::parse(v.dump()); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)dir();
  (void)cipher();
  (void)seed_store();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto reply = qv::parse_json(qvfuzz::text(data + 1, size - 1));
  if (!reply) return 0;
  seal_marked(*reply);
  const bool push = data[0] & 1, keys = !(data[0] & 2);

  const fs::path quarantine = dir() / qv::quarantine::QUARANTINE_DIRNAME / qv::quarantine::QUARANTINE_FILENAME;
  fs::remove(quarantine);
  qv::write_small_file(dir() / "storage", seed_store());
  qv::write_small_file(dir() / "config", keys ? "[Settings]\nsynchronize_key = yes\n" : "[Settings]\nsynchronize_key = no\n");

  qv::Config cfg(qv::AppCommand{dir()});
  qv::cloud::AccountManager accounts(cfg);
  qv::cloud::CryptoController crypto(cipher());
  qv::ApplicationStorage st(qv::AppCommand{dir()}, nullptr, qv::SaveKind::Sync, qv::ReadKind::Plain, qv::DeleteKind::Soft);
  qv::cloud::BulkTransformer t(st, crypto, accounts);
  if (push) (void)t.to_payload("2026-12-01T00:00:00Z");
  qv::cloud::Applied applied;
  try {
    applied = t.to_model(*reply, push ? qv::cloud::ReplyKind::PushReply : qv::cloud::ReplyKind::Pull);
  } catch (const qv::cloud::SyncFailure&) {
    return 0;
  }

  qvfuzz::require(relations_hold(st), "a relation names no stored record");
  ojson before = st.driver().contents();
  st.driver().sync();
  qv::ApplicationStorage again(qv::AppCommand{dir()}, nullptr, qv::SaveKind::Sync, qv::ReadKind::Plain, qv::DeleteKind::Soft);
  qvfuzz::require(again.driver().contents() == before, "the store does not load back as it was written");
  try {
    qv::cloud::BulkTransformer next(again, crypto, accounts);
    (void)next.to_payload(applied.last_synced);
  } catch (const qv::cloud::SyncFailure&) {
    qvfuzz::require(false, "the next push cannot be built from the applied store");
  }

  std::string lines;
  for (const auto& [set_name, entry] : applied.quarantined) {
    std::string line = qv::quarantine::line_for(set_name, entry);
    lines += line + "\n";
    auto back = nlohmann::json::parse(line);
    qvfuzz::require(back.size() == 3 && back["set"] == set_name, "a quarantine line names another set");
    qvfuzz::require(back["blob"] == as_json(entry), "a quarantine line does not read back as its entry");
    // Only entries with a text or integer id reach the quarantine.
    qvfuzz::require(back["remote_id"] == as_json(entry.at("id")), "a quarantine line has another remote id");
  }
  auto file = qv::read_file(quarantine);
  qvfuzz::require(applied.quarantined.empty() ? !file : file && *file == lines,
                  "the quarantine file does not hold the quarantined entries");
  return 0;
}
