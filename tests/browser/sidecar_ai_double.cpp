// quorvane-sidecar for the assistant's browser tests: the real backend, whose AI clients reach the
// AI double (tests/doubles/ai_services.py) under the services' own names. The double's port and
// test authority come in QV_TEST_AI_PORT and QV_TEST_AI_CA; this program is never shipped.
#include <cstdlib>
#include <string>

#include "agent/http.hpp"
#include "egress.hpp"

#define main qv_sidecar_main
#include "../../sidecar/main.cpp"
#undef main

int main(int argc, char** argv) {
  const char* port = std::getenv("QV_TEST_AI_PORT");
  const char* ca = std::getenv("QV_TEST_AI_CA");
  if (port && ca) {
    std::string to = std::string(":443:127.0.0.1:") + port;
    qv::agent::http::testing::set_ca_file(ca);
    qv::agent::http::testing::set_connect_to(
        {std::string(QV_ANTHROPIC_API_HOST) + to, std::string(QV_OPENAI_API_HOST) + to, std::string(QV_VELQA_HOST) + to});
  }
  return qv_sidecar_main(argc, argv);
}
