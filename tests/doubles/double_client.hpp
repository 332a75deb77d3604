// What the doubles' C++ starters share: the first line a double prints on standard output when it
// listens (one JSON object: port, base URL, certificate authority...), and its control requests.
#pragma once
#include <curl/curl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "core/spawn.hpp"

namespace doubles {

// read_ready_line: waits up to 30 s for the child's first line and parses it; throws naming `what`
// when the child ends first or stays silent.
inline nlohmann::ordered_json read_ready_line(qv::Child& child, const std::string& what) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error(what + " did not start");
    pollfd p{child.stdout_fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[512];
    ssize_t n = ::read(child.stdout_fd(), buf, sizeof buf);
    if (n <= 0) throw std::runtime_error(what + " ended before its ready line");
    line.append(buf, static_cast<size_t>(n));
  }
  return nlohmann::ordered_json::parse(line.substr(0, line.find('\n')));
}

// control_request: one request to a double's control path at url (GET, or POST with body), trusting
// ca_file when not empty; the reply parsed as JSON. Throws naming `what` when the request fails.
inline nlohmann::ordered_json control_request(const std::string& url, const std::string& method,
                                              const std::string& body, const std::string& ca_file,
                                              const std::string& what) {
  auto collect = +[](char* d, size_t s, size_t n, void* u) {
    static_cast<std::string*>(u)->append(d, s * n);
    return s * n;
  };
  CURL* h = curl_easy_init();
  std::string out;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
  if (!ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
  if (method == "POST") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
  }
  CURLcode rc = curl_easy_perform(h);
  curl_easy_cleanup(h);
  if (rc != CURLE_OK) throw std::runtime_error(what + " control: " + curl_easy_strerror(rc));
  return nlohmann::ordered_json::parse(out);
}

}  // namespace doubles
