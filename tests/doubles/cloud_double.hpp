// CloudDouble: runs tests/doubles/cloud_api.py on a free loopback port for one test and talks to
// its control paths (accounts, canned replies, recorded requests).
#pragma once
#include <curl/curl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "core/spawn.hpp"
#include "doubles/double_client.hpp"
#include "harness/paths.hpp"
#include "harness/sidecar.hpp"

namespace qvtest {

struct CloudDoubleOptions {
  bool tls = false;   // HTTPS with a test authority made for this run
  bool demo = false;  // with the demo account
  std::string state;  // accounts and synced data kept in this file across runs (empty: in memory)
};

class CloudDouble {
 public:
  using Options = CloudDoubleOptions;

  explicit CloudDouble(Options opts = {}) : dir_("qvcloud-") {
    qv::SpawnOptions so;
    so.argv = {"python3", harness::source_dir() + "/tests/doubles/cloud_api.py", "--port", "0"};
    if (opts.tls) {
      so.argv.push_back("--tls");
      so.argv.push_back((dir_.path() / "tls").string());
    }
    if (opts.demo) so.argv.push_back("--demo");
    if (!opts.state.empty()) {
      so.argv.push_back("--state");
      so.argv.push_back(opts.state);
    }
    so.capture_stdout = true;
    child_ = std::make_unique<qv::Child>(qv::spawn(so));
    auto ready = doubles::read_ready_line(*child_, "cloud double");
    port_ = ready["port"].get<int>();
    base_url_ = ready["base_url"].get<std::string>();
    if (ready["ca"].is_string()) ca_ = ready["ca"].get<std::string>();
  }

  ~CloudDouble() { child_->stop(2000, 2000); }

  int port() const { return port_; }
  // base_url: the API's base URL ("http(s)://127.0.0.1:PORT/api/").
  const std::string& base_url() const { return base_url_; }
  // ca_file: the test authority's certificate (TLS only).
  const std::string& ca_file() const { return ca_; }

  // add_account: creates or updates an account (see cloud_api.py); returns it with its token.
  ojson add_account(const ojson& fields) { return control("POST", "accounts", fields.dump()); }
  ojson accounts() { return control("GET", "accounts", ""); }
  // requests: every API request recorded so far: {method, path, headers, body}.
  ojson requests() { return control("GET", "requests", ""); }
  void clear_requests() { control("POST", "requests/clear", "{}"); }
  // script: queues one canned reply for the next matching request.
  void script(const ojson& canned) { control("POST", "script", canned.dump()); }
  // refuse: every later request to path (as "/api/...") is answered with status.
  void refuse(const std::string& path, int status) {
    control("POST", "refuse", ojson{{"path", path}, {"status", status}}.dump());
  }
  // set_down: while down, every API request is dropped without a reply.
  void set_down(bool down) { control("POST", "down", ojson{{"down", down}}.dump()); }
  // synced: what the account synced: {"sets": {set: {id: entry}}, "deleted", "settings"}.
  ojson synced(const std::string& email) { return control("GET", "sync?email=" + email, ""); }
  // sync_put / sync_delete: change the account's synced data as a hostile or broken server would.
  ojson sync_put(const std::string& email, const std::string& set, const ojson& entry) {
    return control("POST", "sync", ojson{{"email", email}, {"op", "put"}, {"set", set}, {"entry", entry}}.dump());
  }
  void sync_delete(const std::string& email, const std::string& set, int64_t id) {
    control("POST", "sync", ojson{{"email", email}, {"op", "delete"}, {"set", set}, {"id", id}}.dump());
  }

  // last: the last recorded request to path (relative to /api/), or null.
  ojson last(const std::string& path) {
    ojson all = requests();
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      if ((*it)["path"] == "/api/" + path) return *it;
    return nullptr;
  }

 private:
  ojson control(const std::string& method, const std::string& what, const std::string& body) {
    return doubles::control_request(base_url_.substr(0, base_url_.find("/api/")) + "/_double/" + what, method, body, ca_, "cloud double");
  }

  TempDir dir_;
  std::unique_ptr<qv::Child> child_;
  int port_ = 0;
  std::string base_url_;
  std::string ca_;
};

}  // namespace qvtest
