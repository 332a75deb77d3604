#include "term/registry.hpp"

#include <map>

#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/logging.hpp"
#include "core/pyrules.hpp"
#include "core/ws.hpp"
#include "term/sftp_session.hpp"

namespace qv::term {

namespace {

std::map<std::string, SessionPtr>& sessions() {
  static std::map<std::string, SessionPtr> m;
  return m;
}

void close_part(const std::shared_ptr<Part>& p) {
  if (p) p->close();
}

// close_blocking: closes a part on the worker pool (its close may wait) and resumes on the loop.
awaitable<void> close_blocking(std::shared_ptr<Part> p) {
  if (!p) co_return;
  auto close = [p] { p->close(); };
  co_await run_blocking(std::move(close));
}

uint16_t close_code(const Ending& how) {
  if (how.clean_exit) return 4000;
  if (how.ended) return 4001;
  if (how.dropped) return 4002;
  return 1000;
}

// log_end: one line per terminal end, with its cause; a lost transport is a warning (the page then
// opens the host again: each attempt logs its own "conectando" line).
void log_end(const Session& s, const Ending& how) {
  auto lg = log::get("quorvane.term");
  const std::string& name = s.name.empty() ? s.kind : s.name;
  if (how.dropped)
    lg->warn("Terminal {} perdeu a conexão ({}); a página tenta reconectar", name, how.reason);
  else if (how.clean_exit)
    lg->info("Terminal {} encerrado: o shell saiu", name);
  else if (how.ended)
    lg->info("Terminal {} encerrado: fim do fluxo sem status de saída", name);
  else
    lg->info("Terminal {} encerrado ({})", name, how.reason.empty() ? "fechado" : how.reason);
}

}  // namespace

void register_session(SessionPtr s) { sessions()[s->session_id] = std::move(s); }

SessionPtr get(const std::string& session_id) {
  if (session_id.empty()) return nullptr;
  auto it = sessions().find(session_id);
  return it == sessions().end() ? nullptr : it->second;
}

size_t count() { return sessions().size(); }

awaitable<void> teardown(std::string session_id, Ending how) {
  auto it = sessions().find(session_id);
  if (it == sessions().end()) co_return;
  SessionPtr s = it->second;
  sessions().erase(it);
  if (s->closed) co_return;
  s->closed = true;
  log_end(*s, how);
  if (s->orphan_task) {
    s->orphan_task->cancel();
    s->orphan_task.reset();
  }
  // The watch goes before the channel closes, so the loop never watches a descriptor number that the
  // system may already have handed to another file.
  if (s->reader) {
    boost::system::error_code ec;
    s->reader->cancel(ec);
    s->reader->release();
    s->reader.reset();
  }
  // The steps that may wait (a forward's cancel on the server, the SSH client's end, a local shell's
  // hang-up wait, a tunnel's stop) run on the worker pool, one after another in this order, while
  // the event loop serves everything else.
  // Forwards stop while the SSH transport still lives (cancelling a remote forward needs it).
  if (!s->forwards.empty()) {
    auto stop_forwards = [forwards = std::move(s->forwards)] {
      for (auto& f : forwards) close_part(f);
    };
    s->forwards.clear();
    co_await run_blocking(std::move(stop_forwards));
  }
  try {
    co_await sftp::close_sftp(s);
  } catch (const std::exception&) {
  }
  if (s->channel) {
    auto close_channel = [channel = s->channel] {
      try {
        channel->close();
      } catch (const std::exception&) {
      }
    };
    co_await run_blocking(std::move(close_channel));
  }
  co_await close_blocking(s->client);
  co_await close_blocking(s->jump_client);
  co_await close_blocking(s->wg);
  if (s->ws) {
    try {
      co_await s->ws->close(close_code(how), cp_cut(how.reason, 123));
    } catch (const std::exception&) {
    }
  }
}

void schedule_teardown(const std::string& session_id, Ending how) {
  asio::co_spawn(loop(), teardown(session_id, std::move(how)), asio::detached);
}

awaitable<void> teardown_all() {
  std::vector<std::string> ids;
  for (auto& [id, s] : sessions()) ids.push_back(id);
  if (ids.empty()) co_return;
  // Every session's teardown is a task of its own (each keeps its own order of steps); the waits of
  // one session (a shell's hang-up, a server's answer) overlap with the others'. The last one to end
  // wakes this wait.
  auto left = std::make_shared<size_t>(ids.size());
  auto all_done = std::make_shared<asio::steady_timer>(loop(), asio::steady_timer::time_point::max());
  for (auto& id : ids)
    asio::co_spawn(loop(), teardown(id), [left, all_done](std::exception_ptr) {
      if (--*left == 0) all_done->cancel();
    });
  if (*left == 0) co_return;
  boost::system::error_code ec;
  co_await all_done->async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

void start_orphan_timer(const SessionPtr& s, double seconds) {
  s->orphan_task = std::make_unique<asio::steady_timer>(
      loop(), std::chrono::milliseconds(static_cast<long>(seconds * 1000)));
  std::weak_ptr<Session> weak = s;
  s->orphan_task->async_wait([weak, seconds](boost::system::error_code ec) {
    if (ec) return;  // cancelled: the page attached or the session was torn down
    auto s = weak.lock();
    if (!s || s->closed || get(s->session_id) != s || s->ws_attached) return;
    log::get("quorvane.term")
        ->warn("Sessão {} órfã (sem ws em {}s) — encerrando", s->session_id, str_of(ojson(seconds)));
    schedule_teardown(s->session_id);
  });
}

}  // namespace qv::term
