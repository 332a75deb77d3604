/*
 * Serves the key actions from a table of synchronous functions: handle_keys checks the sign-in,
 * finds the action and hands its function to run_local. An action that writes opens a vault writer
 * unit, makes its change through it, commits, and only then builds the reply with the pending sync
 * status. Such actions also set the outcome's second member to true, which list leaves out.
 */
#include <map>

#include "app/appenv.hpp"
#include "core/storage.hpp"
#include "keys/keygen.hpp"
#include "rpc/handlers.hpp"
#include "rpc/keys.hpp"
#include "rpc/sync.hpp"
#include "vault/writer.hpp"

namespace qv::rpc {

namespace {

namespace vw = vault_writer;

// The type is derived from the stored public line, not from the request. Call it after the commit,
// since it also reads the pending sync status.
ojson key_reply(const vw::KeyCreated& k) {
  ojson r = ojson::object();
  r["id"] = k.id;
  r["public_key"] = k.public_line;
  r["fingerprint"] = k.fingerprint;
  r["type"] = keygen::key_type_of_line(k.public_line);
  r["sync"] = pending_sync_status();
  return r;
}

const std::map<std::string, LocalWork>& actions() {
  static const std::map<std::string, LocalWork> table = {
      {"list",
       [](const ojson&) {
         auto q = make_query_storage();
         ojson out = ojson::array();
         for (const Model& k : q->get_all(SshKey::type())) out.push_back(keygen::key_record(k.json()));
         return LocalOutcome{out};
       }},
      {"import",
       [](const ojson& p) {
         vw::Unit unit;
         auto k = vw::create_key_imported(unit, param::member(p, "label"), param::member(p, "private_key"),
                                          param::member(p, "public_key"), param::member(p, "passphrase"));
         // A create that throws never reaches this line, so no reply is built for an uncommitted
         // key.
         unit.commit();
         return LocalOutcome{key_reply(k), true};
       }},
      {"generate",
       [](const ojson& p) {
         vw::Unit unit;
         auto k = vw::create_key_generated(unit, param::member(p, "label"), param::member(p, "type"),
                                           param::member(p, "bits"));
         unit.commit();
         return LocalOutcome{key_reply(k), true};
       }},
      {"delete",
       [](const ojson& p) {
         vw::Unit unit;
         vw::delete_key(unit, param::member(p, "id"));
         unit.commit();
         ojson r = ojson::object();
         r["ok"] = true;
         r["sync"] = pending_sync_status();
         return LocalOutcome{r, true};
       }},
  };
  return table;
}

}  // namespace

awaitable<ojson> handle_keys(std::string action, ojson params) {
  // Comes before the table lookup, so a signed-out caller gets the sign-in refusal even for an
  // unknown action.
  require_sign_in(keys::SIGN_IN);
  const auto& table = actions();
  auto it = table.find(action);
  if (it == table.end()) throw NotImplemented(action);
  // Key generation (RSA especially) and every store load run on the worker pool.
  co_return co_await run_local(it->second, std::move(params));
}

}  // namespace qv::rpc
