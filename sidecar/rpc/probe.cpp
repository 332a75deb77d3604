// The probe namespace: whether each host of a list answers a TCP connection on its service port.
// Connects run on the event loop, at most MAX_CONCURRENCY at a time, each within TIMEOUT_MS.
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/pyrules.hpp"
#include "rpc/handlers.hpp"
#include "rpc/probe.hpp"

namespace qv::rpc::probe {

using tcp = asio::ip::tcp;

std::optional<Item> sanitize_item(const ojson& v) {
  if (!v.is_object()) return std::nullopt;
  const ojson& id = param::member(v, "id");
  if (!id.is_number_integer()) return std::nullopt;
  const ojson& addr = param::member(v, "address");
  if (!addr.is_string()) return std::nullopt;
  const std::string& a = addr.get_ref<const std::string&>();
  size_t len = cp_len(a);
  // The explicit length 5 keeps the NUL in the search set; built from the bare literal, the string
  // would end before it.
  if (len < 1 || len > 255 || a.find_first_of(std::string(" \t\r\n\0", 5)) != std::string::npos)
    return std::nullopt;
  // A copy, because the default may replace it. The default comes before the type check, so a port
  // given as text that truthy() accepts is still refused.
  ojson port = param::member(v, "port");
  if (!truthy(port)) port = 22;
  if (!port.is_number_integer()) return std::nullopt;
  // Range-checked in 64 bits before narrowing: 4294967318 cast straight to int would wrap to 22
  // and pass.
  int64_t p = port.get<int64_t>();
  if (p < 1 || p > 65535) return std::nullopt;
  Item it;
  it.id = id.dump();
  it.address = a;
  it.port = static_cast<int>(p);
  return it;
}

awaitable<bool> probe_one(std::string host, int port, long timeout_ms) {
  auto ex = co_await asio::this_coro::executor;
  // The time limit's handler may run after this coroutine has ended: it shares what it touches.
  struct Attempt {
    explicit Attempt(const asio::any_io_executor& ex) : resolver(ex), sock(ex) {}
    tcp::resolver resolver;
    tcp::socket sock;
    bool expired = false;
  };
  auto at = std::make_shared<Attempt>(ex);
  asio::steady_timer timer(ex, std::chrono::milliseconds(timeout_ms));
  // Cancelling the timer also runs this handler, with ec set, and then nothing is touched. On a
  // real expiry it aborts whichever of the two steps is pending.
  timer.async_wait([at](boost::system::error_code ec) {
    if (ec) return;
    at->expired = true;
    at->resolver.cancel();
    at->sock.close(ec);
  });
  boost::system::error_code ec;
  auto eps =
      co_await at->resolver.async_resolve(host, std::to_string(port), asio::redirect_error(asio::use_awaitable, ec));
  bool ok = false;
  // The timer fires once, so a connect begun after expiry would have no time limit; hence the flag
  // is tested even when resolution succeeded.
  if (!ec && !at->expired) {
    // The condition runs before each resolved endpoint; once it answers false, the remaining
    // addresses are skipped.
    co_await asio::async_connect(
        at->sock, eps, [expired = &at->expired](const boost::system::error_code&, const tcp::endpoint&) { return !*expired; },
        asio::redirect_error(asio::use_awaitable, ec));
    ok = !ec && !at->expired;
  }
  timer.cancel();
  boost::system::error_code ignored;
  if (at->sock.is_open()) {
    at->sock.shutdown(tcp::socket::shutdown_both, ignored);
    at->sock.close(ignored);
  }
  co_return ok;
}

namespace {

// State shared by hosts() and its runners. The done timer is set to the end of time, so it serves
// as a signal: only its cancellation wakes the waiter.
struct Batch {
  explicit Batch(const asio::any_io_executor& ex) : done(ex, asio::steady_timer::time_point::max()) {}
  std::vector<Item> items;
  std::vector<char> outcome;
  size_t next = 0;
  size_t running = 0;
  asio::steady_timer done;
};

awaitable<void> runner(std::shared_ptr<Batch> b) {
  while (b->next < b->items.size()) {
    // No suspension lies between the loop's test and this increment, so two runners on the event
    // loop never take the same index.
    size_t i = b->next++;
    bool ok = co_await probe_one(b->items[i].address, b->items[i].port, TIMEOUT_MS);
    b->outcome[i] = ok;
  }
  if (--b->running == 0) b->done.cancel();
}

}  // namespace

awaitable<ojson> hosts(const ojson& params) {
  const ojson& list = param::member(params, "hosts");
  if (!list.is_array()) {
    ojson data = {{"field", "hosts"}};
    throw RpcError(codes::INVALID_PARAMS, "validation_error", data);
  }
  std::vector<Item> items;
  std::set<std::string> seen;
  size_t n = 0;
  for (const auto& v : list) {
    // The limit counts raw entries, including refused and duplicate ones: of 300 entries, the last
    // 44 are never looked at.
    if (n++ >= MAX_HOSTS) break;
    auto it = sanitize_item(v);
    // The first valid item with an id wins. A refused item does not reserve its id, so a later
    // valid one can still use it.
    if (!it || !seen.insert(it->id).second) continue;
    items.push_back(std::move(*it));
  }
  auto ex = co_await asio::this_coro::executor;
  auto batch = std::make_shared<Batch>(ex);
  batch->items = std::move(items);
  batch->outcome.assign(batch->items.size(), 0);
  // A fixed set of runners takes the items in turn: at most MAX_CONCURRENCY connects at once.
  batch->running = std::min<size_t>(MAX_CONCURRENCY, batch->items.size());
  // Each runner lowers batch->running as it ends, so the bound is copied first. With 40 items, 32
  // runners start and the other 8 items go to whichever runners finish early.
  for (size_t r = 0, n = batch->running; r < n; ++r) asio::co_spawn(ex, runner(batch), asio::detached);
  // With no items there is no runner to cancel the timer, and the wait would never end. The
  // cancellation arrives as an error code, which is expected and dropped.
  if (batch->running > 0) {
    boost::system::error_code ec;
    co_await batch->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  const auto& items_ = batch->items;
  const auto& outcome = batch->outcome;
  ojson results = ojson::object();
  // Outcomes are stored as char; the conversion makes the reply hold true or false instead of
  // numbers.
  for (size_t i = 0; i < items_.size(); ++i) results[items_[i].id] = bool(outcome[i]);
  ojson r = ojson::object();
  r["results"] = std::move(results);
  co_return r;
}

}  // namespace qv::rpc::probe

namespace qv::rpc {

awaitable<ojson> handle_probe(std::string action, ojson params) {
  require_sign_in(probe::SIGN_IN);
  if (action == "hosts") co_return co_await probe::hosts(params);
  throw NotImplemented(action);
}

}  // namespace qv::rpc
