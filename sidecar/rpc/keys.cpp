#include <map>

#include "appenv.hpp"
#include "core/storage.hpp"
#include "keygen.hpp"
#include "rpc/handlers.hpp"
#include "rpc/sync.hpp"
#include "session.hpp"
#include "vault_writer.hpp"

namespace qv::rpc {

namespace {

namespace vw = vault_writer;

// require_auth: signed in with the session cipher (a pending password change does not matter here).
void require_auth() {
  auto s = session::current();
  if (!s->logged_in || !s->cryptor) throw RpcError(-32020, "Não autenticado");
}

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
         auto k = vw::create_key_imported(vw::member_or_null(p, "label"), vw::member_or_null(p, "private_key"),
                                          vw::member_or_null(p, "public_key"), vw::member_or_null(p, "passphrase"));
         return LocalOutcome{key_reply(k), true};
       }},
      {"generate",
       [](const ojson& p) {
         auto k = vw::create_key_generated(vw::member_or_null(p, "label"), vw::member_or_null(p, "type"),
                                           vw::member_or_null(p, "bits"));
         return LocalOutcome{key_reply(k), true};
       }},
      {"delete",
       [](const ojson& p) {
         vw::delete_key(vw::member_or_null(p, "id"));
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
  require_auth();
  const auto& table = actions();
  auto it = table.find(action);
  if (it == table.end()) throw NotImplemented(action);
  // Key generation (RSA especially) and every store load run on the worker pool.
  co_return co_await run_local(it->second, std::move(params));
}

}  // namespace qv::rpc
