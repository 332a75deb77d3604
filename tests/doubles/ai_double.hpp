// AiDouble: runs tests/doubles/ai_services.py for one AI service on a free loopback port, with HTTPS
// from a test authority whose certificate names the services' official hosts, and talks to its
// control paths (recorded requests, canned replies, model lists).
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
#include "app/egress.hpp"
#include "harness/paths.hpp"
#include "harness/sidecar.hpp"

namespace qvtest {

class AiDouble {
 public:
  // service: "anthropic", "openai" or "velqa".
  explicit AiDouble(const std::string& service) : dir_("qvai-") {
    qv::SpawnOptions so;
    std::string names = std::string(QV_OPENAI_API_HOST) + "," + QV_ANTHROPIC_API_HOST + "," + QV_VELQA_HOST;
    so.argv = {"python3", harness::source_dir() + "/tests/doubles/ai_services.py", "--service", service,
               "--tls", (dir_.path() / "tls").string(), "--names", names};
    so.capture_stdout = true;
    child_ = std::make_unique<qv::Child>(qv::spawn(so));
    auto ready = doubles::read_ready_line(*child_, "AI double");
    port_ = ready["port"].get<int>();
    ca_ = ready["ca"].get<std::string>();
  }
  ~AiDouble() { child_->stop(2000, 2000); }

  int port() const { return port_; }
  const std::string& ca_file() const { return ca_; }
  // connect_to: the libcurl entry that sends host:443 to this double.
  std::string connect_to(const std::string& host) const { return host + ":443:127.0.0.1:" + std::to_string(port_); }

  // requests: every service request so far: {method, path, headers, body}.
  ojson requests() { return control("GET", "requests", ""); }
  void clear_requests() { control("POST", "requests/clear", "{}"); }
  // script: one canned reply ({path, status, body | raw, delay, headers}) for the next matching request.
  void script(const ojson& canned) { control("POST", "script", canned.dump()); }
  void set_models(const ojson& models) { control("POST", "models", ojson{{"models", models}}.dump()); }

 private:
  ojson control(const std::string& method, const std::string& what, const std::string& body) {
    return doubles::control_request("https://127.0.0.1:" + std::to_string(port_) + "/_double/" + what, method, body, ca_, "AI double");
  }

  TempDir dir_;
  std::unique_ptr<qv::Child> child_;
  int port_ = 0;
  std::string ca_;
};

}  // namespace qvtest
