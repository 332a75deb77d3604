// The HTTP client against loopback servers: the reply cap, the overall deadline, redirects, and the
// pinning of a request to approved addresses.
#include "core/http_client.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "doubles/raw_http.hpp"

using namespace std::chrono_literals;
using qv::http::Failure;
using qv::http::Kind;
using qvtest::RawHttpServer;

namespace {

std::optional<Kind> failure_kind(const qv::http::Request& req, qv::http::Reply* out = nullptr) {
  try {
    auto r = qv::http::perform(req);
    if (out) *out = r;
    return std::nullopt;
  } catch (const Failure& f) {
    return f.kind;
  }
}

}  // namespace

// A reply is kept up to the cap and fails past it, whether its length is announced or not.
TEST(HttpClient, ReplyCap) {
  struct Case {
    size_t size;
    bool announced;  // Content-Length sent (else the reply ends when the connection closes)
    bool fits;
  } cases[] = {{1000, true, true}, {1001, true, false}, {1000, false, true}, {1001, false, false}, {300000, false, false}};
  for (const auto& c : cases) {
    RawHttpServer server([&](int fd, const std::string&) {
      std::string body(c.size, 'x');
      if (c.announced)
        RawHttpServer::send_all(fd, RawHttpServer::reply(200, body));
      else
        RawHttpServer::send_all(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body);
    });
    qv::http::Request req;
    req.url = server.url();
    req.max_reply = 1000;
    qv::http::Reply reply;
    auto kind = failure_kind(req, &reply);
    if (c.fits) {
      EXPECT_FALSE(kind) << c.size;
      EXPECT_EQ(reply.body, std::string(c.size, 'x'));
    } else {
      EXPECT_EQ(kind, Kind::TooLarge) << c.size << " " << c.announced;
    }
  }
}

// The deadline holds the whole exchange: a server that sends its headers and then a trickle ends
// the call at the deadline, though bytes keep arriving.
TEST(HttpClient, DeadlineCoversASlowReply) {
  RawHttpServer server([&](int fd, const std::string&) { qvtest::trickle(fd, server, 100000, 2, 100ms, 30s); });
  qv::http::Request req;
  req.url = server.url();
  req.deadline = 1s;
  auto start = std::chrono::steady_clock::now();
  try {
    qv::http::perform(req);
    ADD_FAILURE() << "the trickle was read to its end";
  } catch (const Failure& f) {
    EXPECT_EQ(f.kind, Kind::Timeout);
    EXPECT_STREQ(f.what(), "read_timeout");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(HttpClient, RedirectsFollowedOnlyWhenAsked) {
  RawHttpServer target([](int fd, const std::string&) { RawHttpServer::send_all(fd, RawHttpServer::reply(200, "{}")); });
  RawHttpServer server([&](int fd, const std::string&) {
    RawHttpServer::send_all(fd, RawHttpServer::reply(302, "", "Location: " + target.url("/there") + "\r\n"));
  });
  qv::http::Request req;
  req.url = server.url();
  EXPECT_EQ(qv::http::perform(req).status, 302);
  EXPECT_EQ(target.hits(), 0);
  req.follow_redirects = true;
  EXPECT_EQ(qv::http::perform(req).status, 200);
  EXPECT_EQ(target.hits(), 1);
}

TEST(HttpClient, ResolveEntries) {
  using V = std::vector<std::string>;
  EXPECT_EQ(qv::http::resolve_entries("API.Example.com.", 443, {"93.184.216.34", "2001:db8::1"}),
            (V{"api.example.com:443:93.184.216.34,[2001:db8::1]", "api.example.com.:443:93.184.216.34,[2001:db8::1]"}));
  EXPECT_EQ(qv::http::resolve_entries("h", 80, {"not an address"}), V{});
}

// A pinned request connects to the approved address only. "localhost" resolves to 127.0.0.1 here;
// the approved address is 127.0.0.2: the request reaches the server there, and the one listening
// on the address a fresh lookup gives never sees a request.
TEST(HttpClient, PinnedRequestUsesOnlyTheApprovedAddress) {
  RawHttpServer approved([](int fd, const std::string&) { RawHttpServer::send_all(fd, RawHttpServer::reply(200, "{\"ok\":1}")); },
                         "127.0.0.2");
  RawHttpServer decoy([](int fd, const std::string&) { RawHttpServer::send_all(fd, RawHttpServer::reply(200, "{\"decoy\":1}")); },
                      "127.0.0.1", approved.port());
  std::string url = "http://localhost:" + std::to_string(approved.port()) + "/";

  // Without a pin the name is looked up, and the lookup's answer is used.
  qv::http::Request plain;
  plain.url = url;
  auto reached = qv::http::perform(plain);
  ASSERT_EQ(reached.body, "{\"decoy\":1}");
  ASSERT_EQ(decoy.hits(), 1);

  qv::http::Request pinned = plain;
  pinned.pin = qv::http::Pin{"localhost", {"127.0.0.2"}};
  EXPECT_EQ(qv::http::perform(pinned).body, "{\"ok\":1}");
  EXPECT_EQ(approved.hits(), 1);

  // An approved address where nothing listens: the call fails and no other address is tried.
  pinned.pin = qv::http::Pin{"localhost", {"127.0.0.3"}};
  EXPECT_EQ(failure_kind(pinned), Kind::Connection);
  // A pin for another host than the URL's, or with no usable address, sends nothing.
  pinned.pin = qv::http::Pin{"example.org", {"127.0.0.2"}};
  EXPECT_EQ(failure_kind(pinned), Kind::Other);
  pinned.pin = qv::http::Pin{"localhost", {}};
  EXPECT_EQ(failure_kind(pinned), Kind::Connection);
  EXPECT_EQ(decoy.hits(), 1);
  EXPECT_EQ(approved.hits(), 1);
}

// A literal address in the URL is held to the pin as well (checked when the socket is opened).
TEST(HttpClient, PinnedLiteralAddress) {
  RawHttpServer server([](int fd, const std::string&) { RawHttpServer::send_all(fd, RawHttpServer::reply(200, "{}")); });
  qv::http::Request req;
  req.url = server.url();
  req.pin = qv::http::Pin{"127.0.0.1", {"127.0.0.1"}};
  EXPECT_EQ(qv::http::perform(req).status, 200);
  req.pin = qv::http::Pin{"127.0.0.1", {"127.0.0.2"}};
  try {
    qv::http::perform(req);
    ADD_FAILURE() << "connected to an address the pin does not hold";
  } catch (const Failure& f) {
    EXPECT_EQ(f.kind, Kind::Connection);
    EXPECT_STREQ(f.what(), "address_not_approved");
  }
  EXPECT_EQ(server.hits(), 1);
}
