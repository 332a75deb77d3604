#include "core/ws.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "core/logging.hpp"

namespace qv {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// The largest message we accept: big enough for any request of the namespaces.
constexpr size_t MAX_MESSAGE = 64 * 1024 * 1024;
// How long the opening and closing handshakes may take: a page that never answers our close
// frame must not keep its socket for long.
constexpr auto HANDSHAKE_TIMEOUT = std::chrono::seconds(5);

class BeastConn final : public WsConn {
 public:
  explicit BeastConn(tcp::socket s) : ws_(std::move(s)) {}

  awaitable<bool> accept() {
    beast::error_code ec;
    auto t = websocket::stream_base::timeout::suggested(beast::role_type::server);
    t.idle_timeout = websocket::stream_base::none();
    t.handshake_timeout = HANDSHAKE_TIMEOUT;
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.read_message_max(MAX_MESSAGE);
    ws_.auto_fragment(false);
    co_await ws_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      ended_ = true;
      co_return false;
    }
    co_return true;
  }

  awaitable<std::optional<Message>> read() override {
    if (ended_) co_return std::nullopt;
    beast::flat_buffer buf;
    beast::error_code ec;
    co_await ws_.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == websocket::error::closed) peer_code_ = ws_.reason().code;
      ended_ = true;
      co_return std::nullopt;
    }
    Message m;
    m.binary = ws_.got_binary();
    m.data = beast::buffers_to_string(buf.data());
    co_return m;
  }

  awaitable<bool> send(std::string data, bool binary) override {
    if (closing()) co_return false;
    auto item = std::make_shared<Item>(co_await asio::this_coro::executor);
    item->data = std::move(data);
    item->binary = binary;
    queue_.push_back(item);
    start_writer();
    co_await wait_item(item);
    co_return item->ok;
  }

  awaitable<void> close(uint16_t code, std::string reason) override {
    if (close_requested_ || ended_) co_return;
    close_requested_ = true;
    auto item = std::make_shared<Item>(co_await asio::this_coro::executor);
    item->is_close = true;
    item->code = code;
    item->data = std::move(reason);
    queue_.push_back(item);
    start_writer();
  }

  bool closing() const override { return close_requested_ || ended_; }
  std::optional<uint16_t> peer_close_code() const override { return peer_code_; }

 private:
  struct Item {
    explicit Item(asio::any_io_executor ex) : done(ex, asio::steady_timer::time_point::max()) {}
    std::string data;
    bool binary = false;
    bool is_close = false;
    uint16_t code = 1000;
    bool ok = false;
    bool finished = false;
    asio::steady_timer done;
  };

  static awaitable<void> wait_item(std::shared_ptr<Item> item) {
    if (item->finished) co_return;
    beast::error_code ec;
    co_await item->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  static void finish(const std::shared_ptr<Item>& item, bool ok) {
    item->ok = ok;
    item->finished = true;
    item->done.cancel();
  }

  void start_writer() {
    if (writing_) return;
    writing_ = true;
    asio::co_spawn(ws_.get_executor(), writer(std::static_pointer_cast<BeastConn>(shared_from_this())),
                   asio::detached);
  }

  static awaitable<void> writer(std::shared_ptr<BeastConn> self) {
    while (!self->queue_.empty()) {
      auto item = self->queue_.front();
      self->queue_.pop_front();
      if (self->ended_ || (self->close_sent_)) {
        finish(item, false);
        continue;
      }
      beast::error_code ec;
      if (item->is_close) {
        co_await self->ws_.async_close(websocket::close_reason(websocket::close_code(item->code), item->data),
                                       asio::redirect_error(asio::use_awaitable, ec));
        self->close_sent_ = true;
        // After our close frame nothing more may be written; drop what is queued.
        finish(item, !ec);
        continue;
      }
      self->ws_.binary(item->binary);
      co_await self->ws_.async_write(asio::buffer(item->data), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) self->ended_ = true;
      finish(item, !ec);
    }
    self->writing_ = false;
  }

  websocket::stream<beast::tcp_stream> ws_;
  std::deque<std::shared_ptr<Item>> queue_;
  bool writing_ = false;
  bool close_requested_ = false;
  bool close_sent_ = false;
  bool ended_ = false;
  std::optional<uint16_t> peer_code_;
};

// The accept loop shares the listening socket with the server object: destroying the server closes
// the socket, and the loop's pending accept then ends on the event loop with its own reference.
class BeastServer final : public WsServer {
 public:
  explicit BeastServer(Handler h) : listener_(std::make_shared<Listener>(std::move(h))) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    auto& a = listener_->acceptor;
    a.open(ep.protocol());
    a.set_option(asio::socket_base::reuse_address(true));
    a.bind(ep);
    a.listen(asio::socket_base::max_listen_connections);
    port_ = a.local_endpoint().port();
  }
  ~BeastServer() override { stop(); }

  void run() { asio::co_spawn(loop(), accept_loop(listener_), asio::detached); }
  uint16_t port() const override { return port_; }
  void stop() override {
    beast::error_code ec;
    listener_->acceptor.close(ec);
  }

 private:
  struct Listener {
    explicit Listener(Handler h) : acceptor(loop()), handler(std::move(h)) {}
    tcp::acceptor acceptor;
    Handler handler;
  };

  static awaitable<void> accept_loop(std::shared_ptr<Listener> l) {
    for (;;) {
      beast::error_code ec;
      tcp::socket s = co_await l->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (!l->acceptor.is_open()) co_return;
        continue;
      }
      s.set_option(tcp::no_delay(true), ec);
      auto conn = std::make_shared<BeastConn>(std::move(s));
      asio::co_spawn(
          loop(),
          [conn, h = l->handler]() -> awaitable<void> {
            if (!co_await conn->accept()) co_return;
            co_await h(conn);
          },
          asio::detached);
    }
  }

  std::shared_ptr<Listener> listener_;
  uint16_t port_ = 0;
};

}  // namespace

std::unique_ptr<WsServer> listen_ws(WsServer::Handler handler) {
  auto s = std::make_unique<BeastServer>(std::move(handler));
  s->run();
  return s;
}

awaitable<std::optional<WsConn::Message>> first_message(std::shared_ptr<WsConn> conn, std::chrono::milliseconds limit,
                                                        uint16_t code, std::string reason) {
  // The limit's handler may already be queued when the message comes (cancel no longer reaches it)
  // and may run after this coroutine has ended: it shares the flags it reads and sets.
  struct Wait {
    bool read = false, late = false;
  };
  auto w = std::make_shared<Wait>();
  asio::steady_timer timer(loop(), limit);
  timer.async_wait([conn, w, code, reason](boost::system::error_code ec) {
    if (ec || w->read) return;
    w->late = true;
    asio::co_spawn(loop(), conn->close(code, reason), asio::detached);
  });
  auto first = co_await conn->read();
  w->read = true;
  timer.cancel();
  if (w->late) first.reset();
  co_return first;
}

}  // namespace qv
