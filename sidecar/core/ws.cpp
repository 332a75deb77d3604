#include "core/ws.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "core/logging.hpp"

namespace qv {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// The desktop program's page origin (its own URI scheme).
constexpr std::string_view DESKTOP_ORIGIN = "quorvane://localhost";

// How long the opening and closing handshakes may take: a page that never answers our close
// frame must not keep its socket for long.
constexpr auto HANDSHAKE_TIMEOUT = std::chrono::seconds(5);

class BeastConn final : public WsConn {
 public:
  explicit BeastConn(tcp::socket s) : ws_(std::move(s)) {}

  // accept: reads the upgrade request, refuses a foreign Origin with 403, and completes the
  // WebSocket handshake; false when the connection is not to be served.
  awaitable<bool> accept() {
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(ws_);
    http::request_parser<http::empty_body> parser;  // its default header limit (8 KiB) applies
    beast::flat_buffer buf;
    sock.expires_after(HANDSHAKE_TIMEOUT);
    co_await http::async_read(sock, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      ended_ = true;
      co_return false;
    }
    const auto& req = parser.get();
    const size_t origins = req.count(http::field::origin);
    if (origins > 1 || (origins == 1 && !origin_allowed(req[http::field::origin]))) {
      http::response<http::string_body> res{http::status::forbidden, req.version()};
      res.set(http::field::connection, "close");
      res.body() = "origin not allowed";
      res.prepare_payload();
      co_await http::async_write(sock, res, asio::redirect_error(asio::use_awaitable, ec));
      sock.close();
      ended_ = true;
      co_return false;
    }
    // From here on the WebSocket layer's own time-outs apply, not the socket's.
    sock.expires_never();
    auto t = websocket::stream_base::timeout::suggested(beast::role_type::server);
    t.idle_timeout = websocket::stream_base::none();
    t.handshake_timeout = HANDSHAKE_TIMEOUT;
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.read_message_max(MAX_MESSAGE);
    ws_.auto_fragment(false);
    co_await ws_.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      ended_ = true;
      co_return false;
    }
    co_return true;
  }

  awaitable<std::optional<Message>> read() override {
    if (ended_ || refused_) co_return std::nullopt;
    beast::flat_buffer buf;
    beast::error_code ec;
    if (first_read_) {
      co_await ws_.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
    } else {
      // The first message is read piece by piece and never past FIRST_MESSAGE_MAX + 1 bytes.
      do {
        co_await ws_.async_read_some(buf, FIRST_MESSAGE_MAX + 1 - buf.size(),
                                     asio::redirect_error(asio::use_awaitable, ec));
      } while (!ec && buf.size() <= FIRST_MESSAGE_MAX && !ws_.is_message_done());
      if (!ec && buf.size() > FIRST_MESSAGE_MAX) {
        refused_ = true;
        co_return std::nullopt;
      }
      first_read_ = true;
    }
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
    queued_ += item->data.size();
    queue_.push_back(item);
    start_writer();
    co_await wait_item(item);
    co_return item->ok;
  }

  void abort(uint16_t code, std::string reason) override {
    if (ended_) return;
    const bool frame_possible = !close_requested_ && !writing_;
    close_requested_ = true;
    for (auto& item : queue_) drop(item);
    queue_.clear();
    if (frame_possible) {
      auto item = std::make_shared<Item>(ws_.get_executor());
      item->is_close = true;
      item->code = code;
      item->data = std::move(reason);
      queue_.push_back(item);
      start_writer();
      return;
    }
    // The write under way (or the close handshake) waits on a peer that is not reading: end the
    // socket, which also ends that write and any read.
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  size_t queued_bytes() const override { return queued_; }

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

  // drop: a queued message that will not be written; its bytes no longer count and its text goes.
  void drop(const std::shared_ptr<Item>& item) {
    if (!item->is_close) queued_ -= item->data.size();
    std::string().swap(item->data);
    finish(item, false);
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
        self->drop(item);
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
      self->queued_ -= item->data.size();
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
  bool first_read_ = false;  // the first message was read: later ones may be MAX_MESSAGE long
  bool refused_ = false;     // the first message passed FIRST_MESSAGE_MAX: nothing more is read
  size_t queued_ = 0;        // bytes of queued messages, the one being written included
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

bool origin_allowed(std::string_view origin) {
  if (origin == DESKTOP_ORIGIN) return true;
  constexpr std::string_view http_scheme = "http://";
  if (!origin.starts_with(http_scheme)) return false;
  std::string_view host = origin.substr(http_scheme.size());
  std::string_view port;
  if (host.starts_with("[::1]")) {
    port = host.substr(5);
    host = host.substr(0, 5);
  } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
    host = host.substr(0, colon);
  }
  if (!port.empty()) {
    // ":" and one to five digits; an origin holds no path, user or query.
    if (port.size() < 2 || port.size() > 6) return false;
    for (char c : port.substr(1))
      if (c < '0' || c > '9') return false;
  }
  if (host == "[::1]") return true;
  // 127.0.0.0/8 as a dotted quad of plain decimal numbers (no leading zeros, each at most 255).
  int parts = 0;
  size_t i = 0;
  while (i <= host.size()) {
    size_t dot = host.find('.', i);
    std::string_view part = host.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    int v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255 || (parts == 0 && v != 127)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    i = dot + 1;
  }
  return parts == 4;
}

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
