/*
 * Maps each vault action name to a piece of work and runs it for a signed-in page. Small wrappers
 * turn the operations of vault_actions and vault_writer into LocalWork: one kind for reads, whose
 * answer goes out as it is, others for changes, whose reply gets the pending sync status and whose
 * outcome is flagged as a change. handle_vault picks the entry, checks the sign-in gate, hands the
 * work to run_local and translates the refusals of vault_actions into page errors.
 */
#include "rpc/vault.hpp"

#include <map>
#include <stdexcept>

#include "core/pyrules.hpp"
#include "rpc/handlers.hpp"
#include "rpc/page_errors.hpp"
#include "rpc/sync.hpp"
#include "vault/actions.hpp"
#include "vault/records.hpp"

namespace qv::rpc {

namespace {

namespace vw = vault_writer;
namespace va = vault_actions;
namespace vr = vault_records;
using va::VaultActionError;

// with_sync: a change's reply, its `sync` member the pending SyncStatus.
ojson with_sync(ojson rec) {
  rec["sync"] = pending_sync_status();
  return rec;
}

// member_with_sync: {key: value} as a change's reply.
ojson member_with_sync(const char* key, ojson value) {
  ojson r = ojson::object();
  r[key] = std::move(value);
  return with_sync(r);
}

// changed: a change answering the record it stored, with the pending sync.
LocalWork changed(std::function<ojson(const ojson&)> change) {
  // change(p) runs before the sync status is read, and what it throws leaves before an outcome
  // exists, so a failed change is not flagged as one.
  return [change = std::move(change)](const ojson& p) { return LocalOutcome{with_sync(change(p)), true}; };
}

// changed, changed_host, changed_host_tree, changed_tag: the writer's operation op as a change of
// vault_actions (change, change_host, change_host_tree, change_tag).
template <class Rec>
LocalWork changed(va::Operation<Rec> op, va::Build build) {
  return changed([op, build](const ojson& p) { return va::change(op, build, p); });
}

LocalWork changed_host(va::Operation<Host> op) {
  return changed([op](const ojson& p) { return va::change_host(op, p); });
}

LocalWork changed_host_tree(Host (*op)(vw::Unit&, const ojson&, const vw::WgCheck&)) {
  return changed([op](const ojson& p) { return va::change_host_tree(op, p); });
}

LocalWork changed_tag(va::Operation<Tag> op, bool updating) {
  return changed([op, updating](const ojson& p) { return va::change_tag(op, updating, p); });
}

// removed: a delete of params' id, answered {"ok": true} with the pending sync.
LocalWork removed(void (*op)(vw::Unit&, const ojson&)) {
  // Success is the absence of an exception: op returns nothing, so a refused delete has to throw
  // to keep "ok" from being answered.
  return [op](const ojson& p) {
    va::remove(op, param::member(p, "id"));
    return LocalOutcome{member_with_sync("ok", true), true};
  };
}

// reading: an action that changes nothing, answered as it is.
LocalWork reading(ojson (*read)(const ojson&)) {
  return [read](const ojson& p) { return LocalOutcome{read(p)}; };
}

// Built once on the first call and constant from then on, so handle_vault can keep an iterator
// into it across its co_await.
const std::map<std::string, LocalWork>& actions() {
  static const std::map<std::string, LocalWork> table = {
      {"list", reading([](const ojson& p) {
         // An absent set_name is handed on as empty text, and a present one goes through str_of,
         // so list_set gets text either way.
         return va::list_set(str_of(param::present(p, "set_name") ? param::member(p, "set_name") : ojson("")));
       })},
      {"create_host", changed_host_tree(vw::create_host_tree)},
      {"update_host", changed_host_tree(vw::update_host_tree)},
      {"delete_host", removed(vw::delete_host_cascade)},
      {"set_host_tags", changed_host(vw::set_host_tags)},
      {"bulk_set_group",
       [](const ojson& p) {
         ojson g = param::member(p, "group_id");
         // Empty text becomes null, so {"group_id": ""} and {"group_id": null} act alike.
         // is_string is tested first because get_ref throws on another type.
         if (g.is_string() && g.get_ref<const std::string&>().empty()) g = nullptr;
         int64_t n = va::bulk_set_group(param::member(p, "host_ids"), g);
         return LocalOutcome{member_with_sync("count", n), true};
       }},
      {"bulk_delete_hosts",
       [](const ojson& p) {
         ojson ids = param::member(p, "host_ids");
         // null is taken as an empty list, while text, a number or an object is refused below
         // before anything is deleted.
         if (ids.is_null()) ids = ojson::array();
         if (!ids.is_array()) throw std::invalid_argument("host_ids is not a list");
         return LocalOutcome{member_with_sync("count", va::delete_hosts(ids)), true};
       }},
      {"create_identity", changed(vw::create_identity, vr::identity_record)},
      {"update_identity", changed(vw::update_identity, vr::identity_record)},
      {"delete_identity", removed(vw::delete_identity)},
      {"dedup_identities",
       [](const ojson& p) {
         va::Dedup d = va::dedup_identities(p);
         // d.changed decides both parts: a run that changed nothing answers the bare report and is
         // not flagged as a change.
         return LocalOutcome{d.changed ? with_sync(d.report) : d.report, d.changed};
       }},
      {"reveal_identity_password",
       reading([](const ojson& p) { return va::reveal_identity_password(param::member(p, "id")); })},
      {"reveal_wg_config", reading([](const ojson& p) { return va::reveal_wg_config(param::member(p, "id")); })},
      {"generate_password", reading([](const ojson& p) { return ojson{{"password", vr::generate_password(p)}}; })},
      {"save_host_password",
       [](const ojson& p) {
         // Both checks come before the save, so a refused request stores nothing; with both values
         // lacking, the error names host_id.
         if (!truthy(param::member(p, "host_id"))) throw RpcError(codes::INVALID_PARAMS, "host_id obrigatório");
         if (!truthy(param::member(p, "password"))) throw RpcError(codes::INVALID_PARAMS, "password obrigatório");
         va::save_host_password(p);
         return LocalOutcome{ojson{{"saved", true}}, true};
       }},
      {"create_group", changed(vw::create_group, vr::group_record)},
      {"update_group", changed(vw::update_group, vr::group_record)},
      {"delete_group", removed(vw::delete_group)},
      {"create_tag", changed_tag(vw::create_tag, false)},
      {"update_tag", changed_tag(vw::update_tag, true)},
      {"delete_tag", removed(vw::delete_tag)},
      {"create_snippet", changed(vw::create_snippet, vr::snippet_record)},
      {"update_snippet", changed(vw::update_snippet, vr::snippet_record)},
      {"delete_snippet", removed(vw::delete_snippet)},
      {"create_pfrule", changed(vw::create_pfrule, vr::pfrule_record)},
      {"update_pfrule", changed(vw::update_pfrule, vr::pfrule_record)},
      {"delete_pfrule", removed(vw::delete_pfrule)},
  };
  return table;
}

// page_error: the page's error of a refused vault request.
RpcError page_error(const VaultActionError& e) {
  using K = VaultActionError::Kind;
  if (e.kind == K::UnknownSet) return RpcError(vault::ERR_UNKNOWN_SET, std::string("set_name desconhecido: ") + e.what());
  if (e.kind == K::TagExists) return RpcError(vault::ERR_TAG_EXISTS, e.what());
  return RpcError(ERR_VAULT_NOT_FOUND, e.what());  // HostNotFound
}

}  // namespace

// action and params are taken by value, since the coroutine may outlive the caller's arguments.
// The look-up precedes the gate, so an unknown action throws NotImplemented whether or not anyone
// is signed in.
awaitable<ojson> handle_vault(std::string action, ojson params) {
  const auto& table = actions();
  auto it = table.find(action);
  if (it == table.end()) throw NotImplemented(action);
  require_sign_in(vault::SIGN_IN);
  try {
    // Writing units wait for STORE_LOCK on the worker pool, never on the event loop.
    co_return co_await run_local(it->second, std::move(params));
  } catch (const VaultActionError& e) {
    // Other exceptions, such as the RpcError thrown by the checks of save_host_password, are not
    // translated here.
    throw page_error(e);
  }
}

}  // namespace qv::rpc
