/*
 * Keeps the transfer records in one process-wide vector and finds them by a linear scan.
 * Cancelling only raises a flag and leaves the state as it is, so forget works on a record only
 * after its state has been set to a terminal one. Records are held by shared pointer, so one taken
 * off the list lives on while another holder still has it.
 */
#include "rpc/transfers.hpp"

#include <algorithm>

#include "core/random.hpp"

namespace qv::rpc::transfers {

namespace {

// In creation order; dismissals are rare and the list is short, so a vector serves.
std::vector<TransferPtr>& registry() {
  static std::vector<TransferPtr> all;
  return all;
}

TransferPtr find(const std::string& transfer_id) {
  for (auto& t : registry())
    if (t->transfer_id == transfer_id) return t;
  return nullptr;
}

}  // namespace

bool Transfer::terminal() const { return state == DONE || state == ERROR || state == CANCELED; }

TransferPtr new_transfer(const std::string& session_id, const std::string& direction, const std::string& kind,
                         const std::string& name) {
  auto t = std::make_shared<Transfer>();
  t->transfer_id = "t-" + hex_token(8);
  t->session_id = session_id;
  t->direction = direction;
  // A kind other than "dir" counts as a file.
  t->is_dir = kind == "dir";
  t->name = name;
  registry().push_back(t);
  return t;
}

ojson snapshot(const std::string& session_id) {
  ojson out = ojson::array();
  for (auto& t : registry()) {
    if (t->session_id != session_id) continue;
    ojson item = ojson::object();
    item["transfer_id"] = t->transfer_id;
    item["direction"] = t->direction;
    item["kind"] = t->is_dir ? "dir" : "file";
    item["name"] = t->name;
    // The counters are loaded one after the other while a worker may be writing, so bytes and
    // total need not stem from the same moment.
    item["bytes"] = t->sent_bytes.load();
    item["total"] = t->total_bytes.load();
    item["state"] = t->state;
    item["error"] = t->error;
    item["local_path"] = t->local_path;
    item["remote_path"] = t->remote_path;
    out.push_back(std::move(item));
  }
  return out;
}

bool request_cancel(const std::string& transfer_id) {
  auto t = find(transfer_id);
  if (!t || t->terminal()) return false;
  t->cancel = true;
  return true;
}

void cancel_session(const std::string& session_id) {
  for (auto& t : registry())
    if (t->session_id == session_id && !t->terminal()) t->cancel = true;
}

bool forget(const std::string& transfer_id) {
  auto& all = registry();
  auto it = std::find_if(all.begin(), all.end(), [&](const TransferPtr& t) { return t->transfer_id == transfer_id; });
  // The end test comes first because the iterator is dereferenced next.
  if (it == all.end() || !(*it)->terminal()) return false;
  all.erase(it);
  return true;
}

}  // namespace qv::rpc::transfers
