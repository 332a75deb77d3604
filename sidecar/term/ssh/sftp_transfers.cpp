/*
 * Keeps the list of transfers and runs each one as a coroutine on the event loop. start() spawns
 * run(), which waits for a slot, asks for the connection, and hands the blocking work to a worker
 * thread with an SFTP client opened for it. Cancelling sets a flag and interrupts that client;
 * run() then turns the resulting failure into the final state. A record stays listed until
 * forget() removes it, which needs a terminal state.
 */
#include "term/ssh/sftp_transfers.hpp"

#include <algorithm>
#include <vector>

#include <boost/asio/detached.hpp>

#include "core/async.hpp"
#include "core/loop_semaphore.hpp"
#include "core/random.hpp"

namespace qv::term::transfers {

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

LoopSemaphore& slots() {
  static LoopSemaphore s(MAX_PARALLEL_TRANSFERS);
  return s;
}

awaitable<void> run(TransferPtr t, Connection connection, Work work, CodeOf code_of) {
  co_await slots().acquire();
  // Built after acquire() has returned and kept to the end of the coroutine, so it spans each
  // early co_return below.
  SemaphoreUnit slot(slots());
  // Asked after the wait, because the session may have ended while the transfer was queued.
  auto conn = connection();
  if (!conn) {
    t->state = ERROR;
    t->error = "unknown_session";
    co_return;
  }
  // A transfer cancelled while it waited ends here without opening a client.
  if (t->cancel) {
    t->state = CANCELED;
    co_return;
  }
  t->state = RUNNING;
  // The copies of the shared pointers keep the connection and the record alive for the worker.
  auto body = [conn, t, work] {
    auto client = conn->open_sftp();
    t->use_client(client);
    // Runs on return and on a throw. The client is dropped from the record before it is closed, so
    // a late stop() finds none. Errors of close() are swallowed, since a throw during unwinding
    // would end the process.
    struct Done {
      Transfer& t;
      SftpClient& c;
      ~Done() {
        t.drop_client();
        try {
          c.close();
        } catch (...) {
        }
      }
    } done{*t, *client};
    return work(*client, *t);
  };
  std::exception_ptr failure;
  try {
    std::string result = co_await run_blocking(std::move(body));
    (t->direction == "download" ? t->local_path : t->remote_path) = result;
    t->state = DONE;
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  // The flag decides, not the exception, because an interrupted request may fail with an ordinary
  // I/O error. Work that finished despite a late cancel has already been recorded as done.
  if (t->cancel) {
    t->state = CANCELED;
  } else {
    t->state = ERROR;
    t->error = code_of(failure);
  }
}

}  // namespace

bool Transfer::terminal() const { return state == DONE || state == ERROR || state == CANCELED; }

void Transfer::stop() {
  // Set before the lock is taken: either this call finds the client, or use_client() comes later
  // and sees the flag.
  cancel = true;
  std::lock_guard lk(m_);
  if (client_) client_->interrupt();
}

void Transfer::use_client(std::shared_ptr<SftpClient> c) {
  std::lock_guard lk(m_);
  client_ = std::move(c);
  if (cancel) client_->interrupt();
}

void Transfer::drop_client() {
  std::lock_guard lk(m_);
  client_ = nullptr;
}

TransferPtr new_transfer(const std::string& session_id, const std::string& direction, const std::string& kind,
                         const std::string& name) {
  auto t = std::make_shared<Transfer>();
  t->transfer_id = "t-" + hex_token(8);
  t->session_id = session_id;
  t->direction = direction;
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
  t->stop();
  return true;
}

void cancel_session(const std::string& session_id) {
  for (auto& t : registry())
    if (t->session_id == session_id && !t->terminal()) t->stop();
}

bool forget(const std::string& transfer_id) {
  auto& all = registry();
  auto it = std::find_if(all.begin(), all.end(), [&](const TransferPtr& t) { return t->transfer_id == transfer_id; });
  // A transfer that still runs stays listed, so that snapshot() goes on showing it.
  if (it == all.end() || !(*it)->terminal()) return false;
  all.erase(it);
  return true;
}

void start(TransferPtr t, Connection connection, Work work, CodeOf code_of) {
  asio::co_spawn(loop(), run(std::move(t), std::move(connection), std::move(work), std::move(code_of)),
                 asio::detached);
}

}  // namespace qv::term::transfers
