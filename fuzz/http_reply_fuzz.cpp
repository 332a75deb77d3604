// The HTTP client's handling of whatever a server sends back: the input is the server's whole answer
// (status line, headers, body, or no HTTP at all), served on loopback. Through the bare client with a
// small cap, a reply kept is never larger than the cap, and "too large" only ever means the answer
// ran past the cap or announced a length past it; through the cloud API client (status mapping and
// JSON), every outcome is a reply or one of the documented failure kinds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "cloud/api.hpp"
#include "core/exceptions.hpp"
#include "core/http_client.hpp"
#include "fuzz_common.hpp"

namespace {

constexpr size_t CAP = 4096;

// Server: answers every connection with the current input, then closes it.
struct Server {
  int fd = -1;
  int port = 0;
  std::mutex mu;
  std::string answer;

  Server() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 8) != 0) std::abort();
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    std::thread([this] { serve(); }).detach();
  }

  void serve() {
    for (;;) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string in;
      char buf[4096];
      while (in.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, size_t(n));
      }
      std::string out;
      {
        std::lock_guard lk(mu);
        out = answer;
      }
      for (size_t off = 0; off < out.size();) {
        ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += size_t(n);
      }
      ::shutdown(c, SHUT_WR);
      ::close(c);
    }
  }
};

Server& server() {
  static Server* s = new Server();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qvfuzz::private_home();
  std::string base = "http://127.0.0.1:" + std::to_string(server().port) + "/api/";
  ::setenv("QUORVANE_API_BASE_URL", base.c_str(), 1);
  qv::api::testing::set_deadline(std::chrono::seconds(5));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = qvfuzz::text(data, size);
  {
    std::lock_guard lk(server().mu);
    server().answer.assign(in);
  }

  qv::http::Request req;
  req.url = "http://127.0.0.1:" + std::to_string(server().port) + "/";
  req.max_reply = CAP;
  req.deadline = std::chrono::seconds(5);
  try {
    auto r = qv::http::perform(req);
    qvfuzz::require(r.body.size() <= CAP, "a reply past the cap was kept");
    qvfuzz::require(r.body.size() <= size, "a reply longer than what was sent");
  } catch (const qv::http::Failure& f) {
    // Too large: the answer ran past the cap, or announced a length past it (refused before reading).
    std::string lower(in);
    for (auto& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    bool announced = lower.find("content-length") != std::string::npos;
    qvfuzz::require(f.kind != qv::http::Kind::TooLarge || size > CAP || announced, "too large with an answer under the cap");
    qvfuzz::require(f.kind != qv::http::Kind::Timeout, "the whole answer was sent, yet the call timed out");
  }

  try {
    (void)qv::api::API("u@x.io", "key").get("v3/terminal/bulk/");
  } catch (const qv::api::TransportError&) {
  } catch (const qv::ApiError&) {
  } catch (const qv::OutdatedVersion&) {
  } catch (const qv::MustChangePassword&) {
  }
  return 0;
}
