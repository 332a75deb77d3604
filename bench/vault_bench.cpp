// vault.create_host through the real backend with 5,000 hosts stored, beside what one store load
// (open and parse) and one seal of the same store cost alone, measured in the same run: a request
// that loads the store once costs about one load, one seal and the atomic write.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "core/crypto/rncryptor.hpp"
#include "core/json_io.hpp"
#include "core/random.hpp"
#include "harness/signed_in.hpp"

using Clock = std::chrono::steady_clock;
using ojson = nlohmann::ordered_json;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

constexpr int HOSTS = 5000;
constexpr int ROUNDS = 20;
constexpr const char* EMAIL = "bench@example.com";
constexpr const char* PASSWORD = "bench password";

// seeded: a store document of HOSTS hosts, each with its own SSH settings and identity.
ojson seeded() {
  ojson doc = ojson::object();
  ojson hosts = ojson::array(), configs = ojson::array(), idents = ojson::array();
  for (int i = 1; i <= HOSTS; ++i) {
    idents.push_back({{"label", "user-" + std::to_string(i)}, {"username", "u" + std::to_string(i)},
                      {"password", ""}, {"is_visible", false}, {"ssh_key", nullptr}, {"id", 100000 + i}});
    configs.push_back({{"port", 22}, {"identity", 100000 + i}, {"use_ssh_key", false}, {"startup_snippet", nullptr},
                       {"proxy_jump", ""}, {"wg_config", ""}, {"id", 200000 + i}});
    hosts.push_back({{"label", "host-" + std::to_string(i)},
                     {"address", "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250)},
                     {"group", nullptr}, {"ssh_config", 200000 + i}, {"protocol", "ssh"},
                     {"notes", "rack " + std::to_string(i % 40)}, {"interaction_date", "2024-03-05T14:07:09"},
                     {"id", i}});
  }
  doc["identity_set"] = idents;
  doc["sshconfig_set"] = configs;
  doc["host_set"] = hosts;
  return doc;
}

}  // namespace

int main() {
  try {
    qvtest::SignedIn si(EMAIL, PASSWORD);
    // The account's salts (the double answers an existing account unchanged) seal the store as the
    // backend does.
    ojson acc = si.cloud.add_account({{"email", EMAIL}});
    std::string salt, hmac;
    qv::base64_decode(acc["salt"].get<std::string>(), salt);
    qv::base64_decode(acc["hmac_salt"].get<std::string>(), hmac);
    qv::RNCryptor cipher(PASSWORD, salt, hmac);
    auto store = si.sc->app_dir() / "storage";
    {
      std::ofstream out(store, std::ios::binary);
      out << cipher.encrypt(qv::dump_compact(seeded()));
    }

    double request_ms = 0;
    for (int r = 0; r < ROUNDS; ++r) {
      ojson p = {{"label", "new-" + std::to_string(r)}, {"address", "192.0.2.1"}, {"port", 2222},
                 {"identity", {{"username", "root"}, {"password", "pw"}}}};
      auto t0 = Clock::now();
      ojson reply = si.ctl->call("vault.create_host", p);
      request_ms += ms_since(t0);
      if (!reply.contains("result")) throw std::runtime_error("vault.create_host failed: " + reply.dump());
    }

    // The references, on the store as the requests left it.
    std::ifstream in(store, std::ios::binary);
    std::string blob((std::istreambuf_iterator<char>(in)), {});
    double load_ms = 0, seal_ms = 0;
    size_t bytes = 0;
    for (int r = 0; r < ROUNDS; ++r) {
      auto t0 = Clock::now();
      std::string json = cipher.decrypt(blob);
      ojson doc = ojson::parse(json);
      load_ms += ms_since(t0);
      auto t1 = Clock::now();
      std::string sealed = cipher.encrypt(qv::dump_compact(doc));
      seal_ms += ms_since(t1);
      bytes = json.size();
    }
    request_ms /= ROUNDS;
    load_ms /= ROUNDS;
    seal_ms /= ROUNDS;
    std::printf("vault.create_host through the backend, %d hosts stored (%zu bytes): %.2f ms per request\n", HOSTS,
                bytes, request_ms);
    std::printf("reference: one store load (open and parse) %.2f ms, one seal (dump and encrypt) %.2f ms; "
                "one load and one seal = %.2f ms (%.0f%% of the request)\n",
                load_ms, seal_ms, load_ms + seal_ms, 100.0 * (load_ms + seal_ms) / request_ms);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_vault: %s\n", e.what());
    return 1;
  }
}
