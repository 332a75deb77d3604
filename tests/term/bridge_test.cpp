// The registry and the data channel driven through a scripted channel: handshakes, close codes,
// teardown order and idempotence, input retries, output chunking, the orphan timer.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "core/random.hpp"
#include "harness/inproc.hpp"
#include "term/registry.hpp"
#include "term/server.hpp"
#include "term/bridge.hpp"

using namespace qvtest;
using namespace qvtest::inproc;
using namespace std::chrono_literals;
namespace term = qv::term;

namespace {

// ScriptedChannel: the terminal side is one end of a socket pair; the test writes the "remote"
// output into the other end and reads back what the bridge wrote as input.
struct ScriptedChannel : term::TerminalChannel {
  // The channel owns both descriptors and releases them in its destructor. close() below only
  // counts, so peer stays usable after a teardown and the number copied into the session stays
  // open as long as this object lives.
  int fd = -1;
  int peer = -1;
  bool exit_ready = false;
  int exit_status = -1;
  // Atomic because the test thread sets it while the loop may be reading. exit_ready and
  // exit_status are plain, and the tests set them before a page attaches.
  std::atomic<bool> fail_recv{false};
  // Both limits on send() are set through the setup hook of open_scripted, before the session is
  // registered.
  int refuse_sends = 0;    // the first sends take nothing
  size_t max_take = 1 << 20;
  // Guards input, which send() extends on the backend's side while the test thread polls it
  // through got_input().
  std::mutex mu;
  std::string input;
  // A count and not a flag, so that a second close of the same session shows up as 2.
  std::atomic<int> closes{0};

  ScriptedChannel() {
    int sv[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    fd = sv[0];
    peer = sv[1];
  }
  ~ScriptedChannel() override {
    if (fd >= 0) ::close(fd);
    if (peer >= 0) ::close(peer);
  }
  int fileno() override { return fd; }
  void setblocking(bool flag) override {
    int fl = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flag ? fl & ~O_NONBLOCK : fl | O_NONBLOCK);
  }
  void settimeout(double) override { setblocking(false); }
  // Three outcomes: bytes when there are some, WouldBlock when the socket is empty for now, and an
  // empty string for end of stream. A read error other than EAGAIN also comes back as the empty
  // string; only fail_recv produces a failure that throws.
  std::string recv(size_t n) override {
    // Tested before the read, so bytes already waiting in the socket are not delivered once the
    // flag is set.
    if (fail_recv) throw std::runtime_error("transport gone");
    std::string buf(n, '\0');
    ssize_t got = ::read(fd, buf.data(), n);
    if (got < 0 && errno == EAGAIN) throw term::WouldBlock();
    if (got <= 0) return {};
    buf.resize(size_t(got));
    return buf;
  }
  size_t send(std::string_view data) override {
    // Returning 0 takes nothing from data, so the caller has to offer the same bytes again or the
    // input is lost.
    if (refuse_sends > 0) {
      --refuse_sends;
      return 0;
    }
    size_t n = std::min(data.size(), max_take);
    std::lock_guard lk(mu);
    input.append(data.substr(0, n));
    return n;
  }
  void resize_pty(int, int) override {}
  void close() override { ++closes; }
  bool exit_status_ready() override { return exit_ready; }
  int recv_exit_status() override { return exit_status; }

  // Only fd is made non-blocking; peer still blocks. A write larger than the socket buffer
  // therefore waits here until the bridge has drained the other end.
  void output(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::write(peer, s.data() + off, s.size() - off);
      if (n > 0) off += size_t(n);
      else std::this_thread::sleep_for(1ms);
    }
  }
  // Shuts down the writing half only: bytes already written are still read from fd first, and the
  // end of stream comes after them.
  void end_stream() {
    ::shutdown(peer, SHUT_WR);
  }
  std::string got_input() {
    std::lock_guard lk(mu);
    return input;
  }
};

struct CountingPart : term::Part {
  std::atomic<int> closes{0};
  void close() noexcept override { ++closes; }
};

// Holding ch here keeps the channel and its counters readable after the registry has dropped the
// session.
struct Opened {
  std::shared_ptr<ScriptedChannel> ch;
  ojson result;
  std::string id;
};

// open_scripted: registers a session on a scripted channel the way the openers do.
Opened open_scripted(const std::string& kind, std::shared_ptr<term::Part> client = nullptr,
                     double orphan_seconds = term::ORPHAN_TIMEOUT, std::function<void(ScriptedChannel&)> setup = {}) {
  auto ch = std::make_shared<ScriptedChannel>();
  // Runs before the session copies fileno(), so a setup that swaps the descriptor changes the one
  // the session will use.
  if (setup) setup(*ch);
  // The session is built, registered and given its timer in one callback on the loop thread, so no
  // other loop work sees it half set up. The returned object has the three fields attach() needs.
  ojson r = on_loop([&] {
    auto s = std::make_shared<term::Session>();
    s->session_id = qv::urlsafe_token(16);
    s->ws_token = qv::urlsafe_token(32);
    ch->setblocking(false);
    s->fd = ch->fileno();
    s->kind = kind;
    s->client = client;
    s->channel = ch;
    term::register_session(s);
    term::start_orphan_timer(s, orphan_seconds);
    return ojson{{"session_id", s->session_id}, {"ws_url", term::ws_url()}, {"ws_token", s->ws_token}};
  });
  return {ch, r, r["session_id"].get<std::string>()};
}

bool registered(const std::string& id) { return on_loop([&] { return term::get(id) != nullptr; }); }

// Connects without sending a handshake, which leaves the first frame, or its absence, to the test.
std::unique_ptr<WsClient> raw_connect() { return std::make_unique<WsClient>(term_port()); }

}  // namespace

TEST(DataChannel, HandshakeRefusals) {
  auto o = open_scripted("local");
  std::string sid = o.id, tok = o.result["ws_token"];
  struct Case {
    std::string first;
    bool binary;
    std::string reason;
  };
  // The reason depends on how far the first frame gets. Text that is not a JSON object with usable
  // nesting is a "bad handshake", including the balanced 100,000-level array. An object whose id
  // or token is missing, of the wrong type, unknown or wrong is "unauthorized"; the last case
  // shows that a token with the right beginning is not enough.
  std::vector<Case> cases = {
      {"hello", false, "bad handshake"},
      {"[1, 2]", false, "bad handshake"},
      {"\"text\"", false, "bad handshake"},
      {R"({"session_id": )" + std::string(100000, '[') + std::string(100000, ']') + "}", false, "bad handshake"},
      {ojson{{"session_id", sid}, {"ws_token", "wrong"}}.dump(), false, "unauthorized"},
      {ojson{{"session_id", sid}}.dump(), false, "unauthorized"},
      {ojson{{"session_id", "nosuch"}, {"ws_token", tok}}.dump(), false, "unauthorized"},
      {ojson{{"session_id", 5}, {"ws_token", tok}}.dump(), false, "unauthorized"},
      {ojson{{"session_id", sid}, {"ws_token", "ção"}}.dump(), false, "unauthorized"},
      {ojson{{"session_id", sid}, {"ws_token", tok + "x"}}.dump(), true, "unauthorized"},
  };
  for (auto& c : cases) {
    auto ws = raw_connect();
    if (c.binary) ws->send_binary(c.first);
    else ws->send_text(c.first);
    EXPECT_EQ(read_to_close(*ws), 1008) << c.first;
    EXPECT_EQ(ws->close_reason(), c.reason) << c.first;
    // A refused connection must leave the session in place, since the same session serves every
    // case and the real attach afterwards.
    EXPECT_TRUE(registered(sid)) << c.first;
  }
  // A binary handshake with the right token attaches after all those refusals.
  auto first = raw_connect();
  first->send_binary(ojson{{"session_id", sid}, {"ws_token", tok}}.dump());
  o.ch->output("one");
  std::string seen;
  EXPECT_TRUE(read_until(*first, "one", seen));
  // A second correct attach is refused; the first keeps working both ways.
  auto second = attach(o.result);
  EXPECT_EQ(read_to_close(*second), 1008);
  EXPECT_EQ(second->close_reason(), "already attached");
  o.ch->output("two");
  EXPECT_TRUE(read_until(*first, "two", seen));
  first->send_text("typed");
  EXPECT_TRUE(wait_until([&] { return o.ch->got_input() == "typed"; }, 5s));
  // The page leaving tears the session down.
  first->close();
  EXPECT_TRUE(wait_until([&] { return !registered(sid); }, 5s));
  // The closing steps finish on the worker pool after the session left the registry.
  EXPECT_TRUE(wait_until([&] { return o.ch->closes > 0; }, 5s));
  EXPECT_EQ(o.ch->closes, 1);
}

TEST(DataChannel, LateHandshakeIsBad) {
  auto o = open_scripted("local");
  auto ws = raw_connect();
  // The clock starts after the connection is made, so the lower bound of 4900 ms leaves some
  // slack, while the 10 s read limit catches a handshake wait that never ends.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(read_to_close(*ws, 10s), 1008);
  EXPECT_EQ(ws->close_reason(), "bad handshake");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 4900ms);
  EXPECT_TRUE(registered(o.id));
  // The refusal did not end the session, so it is closed by hand.
  rpc("term.close", {{"session_id", o.id}});
}

TEST(DataChannel, EndOfStreamAndReadFailures) {
  struct Case {
    std::string name, kind;
    bool client, exit_ready;
    int status;
    bool fail;
    uint16_t code;
    std::string reason;
  };
  // The expected close depends on kind and exit status. An ssh stream that ends with a status of 0
  // or more gives 4000, so exit 3 counts as clean too; without a status, or with -1, it gives
  // 4001. A local end is 4000 and a telnet end 4001. A failed read is 4002 for ssh and 1000 with a
  // reason for the others.
  std::vector<Case> cases = {
      {"ssh exit 0", "ssh", true, true, 0, false, 4000, ""},
      {"ssh exit 3", "ssh", true, true, 3, false, 4000, ""},
      {"ssh killed by a signal", "ssh", true, false, -1, false, 4001, "session_ended"},
      {"ssh status without value", "ssh", true, true, -1, false, 4001, "session_ended"},
      {"telnet closed", "telnet", false, false, -1, false, 4001, "session_ended"},
      {"local ended", "local", false, false, -1, false, 4000, ""},
      {"ssh transport lost", "ssh", true, false, -1, true, 4002, "peer_lost"},
      {"local read failed", "local", false, false, -1, true, 1000, "channel_recv_error"},
      {"telnet read failed", "telnet", false, false, -1, true, 1000, "channel_recv_error"},
  };
  for (auto& c : cases) {
    auto client = std::make_shared<CountingPart>();
    auto o = open_scripted(c.kind, c.client ? client : nullptr);
    o.ch->exit_ready = c.exit_ready;
    o.ch->exit_status = c.status;
    auto ws = attach(o.result);
    o.ch->output("last words");
    std::string seen;
    // The output has to arrive before the failure is switched on, because recv() would then throw
    // instead of returning it.
    EXPECT_TRUE(read_until(*ws, "last words", seen)) << c.name;
    if (c.fail) {
      o.ch->fail_recv = true;
      o.ch->output("x");  // a readiness event
    } else {
      o.ch->end_stream();
    }
    EXPECT_EQ(read_to_close(*ws), c.code) << c.name;
    EXPECT_EQ(ws->close_reason(), c.reason) << c.name;
    EXPECT_TRUE(wait_until([&] { return !registered(o.id); }, 5s)) << c.name;
    EXPECT_EQ(o.ch->closes, 1) << c.name;
    EXPECT_EQ(client->closes, c.client ? 1 : 0) << c.name;
  }
}

TEST(DataChannel, UnwatchableDescriptorIsReaderUnavailable) {
  TempDir dir;
  std::string file = (dir.path() / "plain").string();
  // The hook replaces the socket with a regular file before registration; the channel's destructor
  // later closes the replacement.
  auto o = open_scripted("local", nullptr, term::ORPHAN_TIMEOUT, [&](ScriptedChannel& ch) {
    ::close(ch.fd);
    ch.fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);  // regular files cannot be watched
  });
  auto ws = attach(o.result);
  EXPECT_EQ(read_to_close(*ws), 1000);
  EXPECT_EQ(ws->close_reason(), "reader_unavailable");
  EXPECT_FALSE(registered(o.id));
}

TEST(DataChannel, SimultaneousTeardownsSendOneClose) {
  auto client = std::make_shared<CountingPart>();
  auto jump = std::make_shared<CountingPart>();
  auto o = open_scripted("ssh", client);
  // open_scripted takes only a client, so the second part is added afterwards, on the loop thread
  // that owns the registry.
  on_loop([&] { term::get(o.id)->jump_client = jump; });
  auto ws = attach(o.result);
  o.ch->output("ready");
  std::string seen;
  ASSERT_TRUE(read_until(*ws, "ready", seen));
  // End of stream with a confirmed exit and the page's close, in the same turn of the loop.
  on_loop([&] {
    term::Ending clean;
    clean.clean_exit = true;
    // All three requests are made inside one callback, so the loop runs nothing between them. The
    // first one decides the close: the page sees 4000 with no reason, not 1000 or 4002, and each
    // part is closed once.
    term::schedule_teardown(o.id, clean);
    term::schedule_teardown(o.id);
    term::schedule_teardown(o.id, term::Ending{.dropped = true, .reason = "peer_lost"});
  });
  EXPECT_EQ(read_to_close(*ws), 4000);
  EXPECT_EQ(ws->close_reason(), "");
  EXPECT_FALSE(registered(o.id));
  EXPECT_EQ(o.ch->closes, 1);
  EXPECT_EQ(client->closes, 1);
  EXPECT_EQ(jump->closes, 1);
}

TEST(DataChannel, InputIsWrittenWholeAndInOrder) {
  auto o = open_scripted("local", nullptr, term::ORPHAN_TIMEOUT, [](ScriptedChannel& ch) {
    ch.refuse_sends = 3;
    ch.max_take = 7;
  });
  auto ws = attach(o.result);
  std::string expected;
  for (int i = 0; i < 20; ++i) {
    std::string piece = "line " + std::to_string(i) + " ação\n";
    expected += piece;
    // Text and binary frames alternate because both must reach the channel as the same raw bytes,
    // in the order sent.
    if (i % 2) ws->send_binary(piece);
    else ws->send_text(piece);
  }
  EXPECT_TRUE(wait_until([&] { return o.ch->got_input() == expected; }, 5s)) << o.ch->got_input();
  auto closing = rpc_async("term.close", {{"session_id", o.id}});
  EXPECT_EQ(read_to_close(*ws), 1000);
  EXPECT_EQ(ws->close_reason(), "");
  EXPECT_EQ(closing.get()["result"], (ojson{{"closed", true}}));
}

TEST(DataChannel, OutputBeforeAttachAndChunking) {
  auto o = open_scripted("local");
  o.ch->output("PROMPT$ ");
  // Gives the backend time to act on the waiting output with no page attached; the prompt must
  // still be the first frame after the attach.
  std::this_thread::sleep_for(100ms);
  auto ws = attach(o.result);
  auto f = ws->read(5s);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->binary);
  EXPECT_EQ(f->data, "PROMPT$ ");
  // A large burst arrives whole, in order, as binary messages of at most 65,536 bytes.
  std::string big;
  // The running numbers "0,1,2," make a lost, repeated or swapped block visible in the comparison.
  // The text ends just past 3 MiB.
  for (int i = 0; big.size() < 3 * 1024 * 1024; ++i) big += std::to_string(i) + ",";
  // Written from a second thread because output() blocks once the socket buffer is full, and this
  // thread must be reading for it to drain.
  std::thread writer([&] { o.ch->output(big); });
  std::string got;
  size_t largest = 0;
  while (got.size() < big.size()) {
    auto fr = ws->read(10s);
    if (!fr) break;
    EXPECT_TRUE(fr->binary);
    largest = std::max(largest, fr->data.size());
    got += fr->data;
  }
  writer.join();
  // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes and not megabytes of text.
  EXPECT_TRUE(got == big) << got.size() << " of " << big.size();
  EXPECT_LE(largest, term::RECV_SIZE);
  EXPECT_GT(largest, 0u);
  auto closing = rpc_async("term.close", {{"session_id", o.id}});
  EXPECT_EQ(read_to_close(*ws), 1000);
  closing.get();
}

TEST(DataChannel, OrphanTimerTearsDownUnattached) {
  auto o = open_scripted("local", nullptr, 0.3);
  // Same 0.3 s limit as the first session, so the attach is the only difference between the two.
  auto attached = open_scripted("local", nullptr, 0.3);
  auto ws = attach(attached.result);
  attached.ch->output("hi");
  std::string seen;
  ASSERT_TRUE(read_until(*ws, "hi", seen));
  EXPECT_TRUE(wait_until([&] { return !registered(o.id); }, 3s));
  EXPECT_TRUE(wait_until([&] { return o.ch->closes > 0; }, 3s));
  EXPECT_EQ(o.ch->closes, 1);
  // An attached session outlives its timer.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(registered(attached.id));
  // This session is already gone through its timer, and closing it again still answers as closed.
  EXPECT_EQ(rpc("term.close", {{"session_id", o.id}})["result"], (ojson{{"closed", true}}));
  auto closing = rpc_async("term.close", {{"session_id", attached.id}});
  EXPECT_EQ(read_to_close(*ws), 1000);
  closing.get();
}

TEST(DataChannel, ShutdownTearsDownEverySession) {
  std::vector<Opened> all;
  std::vector<std::unique_ptr<WsClient>> pages;
  for (int i = 0; i < 3; ++i) {
    all.push_back(open_scripted("ssh", std::make_shared<CountingPart>()));
    pages.push_back(attach(all.back().result));
    all.back().ch->output("s" + std::to_string(i));
    std::string seen;
    ASSERT_TRUE(read_until(*pages.back(), "s" + std::to_string(i), seen));
  }
  // await_on_loop blocks its caller until every teardown is done, so it runs on its own thread
  // while this one starts the readers.
  auto done = std::async(std::launch::async,
                         [] { await_on_loop([]() -> qv::awaitable<void> { co_await term::teardown_all(); }); });
  // Teardowns run one after another in no particular order: the pages read at the same time.
  std::vector<std::future<std::optional<uint16_t>>> codes;
  // Each reader holds a reference into pages, which must not grow or shrink until all the futures
  // have been collected.
  for (auto& p : pages) codes.push_back(std::async(std::launch::async, [&p] { return read_to_close(*p); }));
  for (auto& c : codes) EXPECT_EQ(c.get(), 1000);
  // Waits for teardown_all to return, and rethrows its error if it had one, before the counts are
  // checked without polling.
  done.get();
  for (auto& o : all) {
    EXPECT_FALSE(registered(o.id));
    EXPECT_EQ(o.ch->closes, 1);
  }
}
