#include "term/bridge.hpp"

#include <boost/asio/detached.hpp>

#include "core/json_io.hpp"
#include "core/pyrules.hpp"
#include "core/random.hpp"
#include "core/ws.hpp"

namespace qv::term {

namespace {

awaitable<void> pump(SessionPtr s, std::string chunk);

void watch(const SessionPtr& s);

// eof_is_clean_exit: whether the end of the stream comes with a confirmed exit.
bool eof_is_clean_exit(const Session& s) {
  if (s.kind == "local") return true;
  if (s.kind == "telnet") return false;
  try {
    return s.channel->exit_status_ready() && s.channel->recv_exit_status() >= 0;
  } catch (const std::exception&) {
    return false;
  }
}

// read_once: one readiness event of the session's channel.
void read_once(const SessionPtr& s) {
  if (s->closed) return;
  std::string chunk;
  try {
    chunk = s->channel->recv(RECV_SIZE);
  } catch (const WouldBlock&) {
    watch(s);  // nothing now: the watch stays
    return;
  } catch (const std::exception&) {
    Ending how;
    if (s->client) {
      how.dropped = true;
      how.reason = "peer_lost";
    } else {
      how.reason = "channel_recv_error";
    }
    schedule_teardown(s->session_id, how);
    return;
  }
  if (chunk.empty()) {
    Ending how;
    if (eof_is_clean_exit(*s)) {
      how.clean_exit = true;
    } else {
      how.ended = true;
      how.reason = "session_ended";
    }
    schedule_teardown(s->session_id, how);
    return;
  }
  // The channel is not watched while this chunk is on its way.
  asio::co_spawn(loop(), pump(s, std::move(chunk)), asio::detached);
}

void watch(const SessionPtr& s) {
  if (s->closed || !s->reader) return;
  // A channel that reads nothing until its peer takes what it owes waits for room to write instead.
  const auto event = s->channel->wants_write() ? asio::posix::stream_descriptor::wait_write
                                               : asio::posix::stream_descriptor::wait_read;
  s->reader->async_wait(event, [s](boost::system::error_code ec) {
    if (s->closed) return;
    if (ec) {
      schedule_teardown(s->session_id, Ending{.reason = "reader_unavailable"});
      return;
    }
    read_once(s);
  });
}

awaitable<void> pump(SessionPtr s, std::string chunk) {
  bool ok = s->ws && co_await s->ws->send(std::move(chunk), true);
  if (!ok) {
    co_await teardown(s->session_id);
    co_return;
  }
  // The readiness wait reports new signals only: output (or the end) that came while the chunk was
  // on its way is read now, and the wait is armed again once nothing is left.
  if (!s->closed && get(s->session_id) == s) read_once(s);
}

}  // namespace

void start_reader(const SessionPtr& s) {
  if (s->closed) return;
  if (!s->reader) {
    auto d = std::make_unique<asio::posix::stream_descriptor>(loop());
    boost::system::error_code ec;
    if (s->fd >= 0) d->assign(s->fd, ec);
    if (s->fd < 0 || ec) {
      if (d->is_open()) d->release();
      schedule_teardown(s->session_id, Ending{.reason = "reader_unavailable"});
      return;
    }
    s->reader = std::move(d);
  }
  watch(s);
}

awaitable<void> send_input(SessionPtr s, std::string data) {
  size_t off = 0;
  while (off < data.size()) {
    if (s->closed) co_return;  // the rest of the input goes with the session
    size_t n = 0;
    try {
      n = s->channel->send(std::string_view(data).substr(off));
    } catch (const WouldBlock&) {
      n = 0;
    }
    if (n == 0) {
      co_await sleep_ms(INPUT_RETRY_MS);
      continue;
    }
    off += n;
  }
}

awaitable<void> terminal_handler(std::shared_ptr<WsConn> ws) {
  auto first = co_await first_message(ws, std::chrono::milliseconds(HANDSHAKE_TIMEOUT_MS), 1008, "bad handshake");
  std::optional<ojson> hello;
  if (first) hello = parse_json(first->data);
  if (!hello || !hello->is_object()) {
    co_await ws->close(1008, "bad handshake");
    co_return;
  }
  // A session id that is not text, or a token that is not ASCII text, cannot match.
  const ojson& sid = hello->contains("session_id") ? (*hello)["session_id"] : ojson("");
  std::string token = hello->contains("ws_token") ? str_of((*hello)["ws_token"]) : "";
  bool ascii = true;
  for (unsigned char c : token) ascii = ascii && c < 0x80;
  SessionPtr s = sid.is_string() ? get(sid.get<std::string>()) : nullptr;
  if (!s || !ascii || !consteq(token, s->ws_token)) {
    co_await ws->close(1008, "unauthorized");
    co_return;
  }
  if (s->ws_attached) {
    co_await ws->close(1008, "already attached");
    co_return;
  }
  s->ws_attached = true;
  s->ws = ws;
  if (s->orphan_task) {
    s->orphan_task->cancel();
    s->orphan_task.reset();
  }
  // Output the transport produced before the attach (banner, prompt) waits in it and comes now.
  start_reader(s);
  try {
    while (auto msg = co_await ws->read()) co_await send_input(s, std::move(msg->data));
  } catch (const std::exception&) {
  }
  co_await teardown(s->session_id);
}

}  // namespace qv::term
