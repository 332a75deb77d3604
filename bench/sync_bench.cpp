// Sync benchmark: push of a 5,000-host vault (each host with its own SSH settings) and pull of it into
// an empty vault, beside sealing (and opening) the same records' fields alone, measured in the same
// run. The backend's own share is measured against a double that answers from memory: the first push
// and pull go to the cloud double through a recording relay, and every timed round replays the
// recorded replies to the same requests (each push starts from the same stored vault), so the figures
// hold the backend's work and the loopback exchange, not the double's. Rounds alternate push, pull,
// sealing and opening; each figure is the median of ROUNDS. The first exchange through the cloud
// double is printed too, for scale.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/controllers.hpp"
#include "core/crypto/rncryptor.hpp"
#include "core/files.hpp"
#include "core/random.hpp"
#include "core/storage.hpp"
#include "doubles/cloud_double.hpp"
#include "doubles/raw_http.hpp"

using namespace qv;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int HOSTS = 5000;
constexpr int ROUNDS = 7;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Replay: a loopback HTTP server that relays each request it has not seen (by method and path) to
// the cloud double and keeps the reply, and answers a request it has seen from memory.
class Replay {
 public:
  explicit Replay(int upstream_port)
      : upstream_(upstream_port), server_([this](int fd, const std::string& req) { answer(fd, req); }) {}
  // base_url: the API's base URL through the relay.
  std::string base_url() const { return server_.url("/api/"); }

 private:
  static std::string key_of(const std::string& req) { return req.substr(0, req.find(" HTTP/")); }

  void answer(int fd, const std::string& req) {
    std::string key = key_of(req), reply;
    {
      std::lock_guard g(mu_);
      if (auto it = kept_.find(key); it != kept_.end()) reply = it->second;
    }
    if (reply.empty()) {
      reply = relay(req);
      std::lock_guard g(mu_);
      kept_[key] = reply;
    }
    qvtest::RawHttpServer::send_all(fd, reply);
  }

  // relay: the request sent to the cloud double; its whole reply (head and body by Content-Length).
  std::string relay(const std::string& req) const {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(upstream_));
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || !qvtest::RawHttpServer::send_all(s, req)) {
      ::close(s);
      throw std::runtime_error("relay: cloud double unreachable");
    }
    std::string in = qvtest::RawHttpServer::read_request(s);
    ::close(s);
    return in;
  }

  int upstream_;
  std::mutex mu_;
  std::map<std::string, std::string> kept_;
  qvtest::RawHttpServer server_;
};

struct Home {
  qvtest::TempDir dir{"qvbench-sync-"};
  std::unique_ptr<Config> cfg;
  Home(const ojson& account) {
    cfg = std::make_unique<Config>(AppCommand{dir.path()});
    cfg->set("User", "username", account["email"].get<std::string>());
    cfg->set("User", "apikey", account["token"].get<std::string>());
    cfg->write();
  }
  std::unique_ptr<ApplicationStorage> store(std::shared_ptr<const RNCryptor> cipher) {
    return std::make_unique<ApplicationStorage>(AppCommand{dir.path()}, std::move(cipher), SaveKind::Sync,
                                                ReadKind::Related, DeleteKind::Soft);
  }
  // files: the store and the configuration as they are now; restore: puts them back.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const char* name : {"storage", "config"}) out[name] = read_file(dir.path() / ".quorvane" / name).value_or("");
    return out;
  }
  void restore(const std::map<std::string, std::string>& files) const {
    for (const auto& [name, text] : files) {
      fs::path p = dir.path() / ".quorvane" / name;
      if (text.empty()) fs::remove(p);
      else write_small_file(p, text);
    }
  }
};

enum class Step { Push, Pull };

// run: one step as the backend runs it (the store's load, the exchange, the flush); its time.
double run(Step step, Home& h, const std::shared_ptr<const RNCryptor>& cipher) {
  cloud::WriteGate gate;
  auto t0 = Clock::now();
  auto st = h.store(cipher);
  Config cfg(AppCommand{h.dir.path()});
  cloud::ApiController api(cfg, cipher, gate);
  if (step == Step::Push) api.post_bulk(*st);
  else api.get_bulk(*st);
  st->driver().sync();
  st.reset();
  return ms_since(t0);
}

}  // namespace

int main() {
  qvtest::CloudDouble cloud;
  ojson account = cloud.add_account({{"email", "bench@x.io"}, {"password", "bench-pw"}, {"salt_bytes", 16}});
  ::setenv("QUORVANE_API_BASE_URL", cloud.base_url().c_str(), 1);
  std::string salt, hmac;
  base64_decode(account["salt"].get<std::string>(), salt);
  base64_decode(account["hmac_salt"].get<std::string>(), hmac);
  auto cipher = std::make_shared<const RNCryptor>("bench-pw", salt, hmac);
  cipher->encryption_key();  // derive the cached keys before timing
  cipher->hmac_key();
  cloud::WriteGate gate;

  Home a(account);
  {
    auto st = a.store(cipher);
    cloud::ApiController(*a.cfg, cipher, gate).get_bulk(*st);  // sets last_synced
    for (int i = 0; i < HOSTS; ++i) {
      SshConfig c(ojson{{"port", 22}, {"proxy_jump", ""}, {"wg_config", ""}});
      st->save(c);
      Host h(ojson{{"label", "host-" + std::to_string(i)},
                   {"address", "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250)},
                   {"protocol", "ssh"}, {"notes", "rack " + std::to_string(i % 40)},
                   {"interaction_date", "2024-03-05T14:07:09"}, {"ssh_config", c.id()}});
      st->save(h);
    }
    st->driver().sync();
  }
  Home b(account);
  const auto pending = a.files(), empty = b.files();

  // The first push and pull go to the cloud double and are recorded.
  Replay replay(cloud.port());
  ::setenv("QUORVANE_API_BASE_URL", replay.base_url().c_str(), 1);
  double push_double_ms = run(Step::Push, a, cipher);
  double pull_double_ms = run(Step::Pull, b, cipher);
  size_t push_bytes = 0;
  for (const ojson& r : cloud.requests())
    if (r["method"] == "POST") push_bytes = r["body"].get<std::string>().size();
  size_t pulled = b.store(cipher)->raw_list(Host::type()).size();

  std::vector<double> push_ms, pull_ms, seal_ms, open_ms;
  for (int r = 0; r < ROUNDS; ++r) {
    // A push starts from the vault it first pushed, its document already in memory as after a local
    // edit; a pull from an empty vault.
    a.restore(pending);
    a.store(cipher).reset();
    push_ms.push_back(run(Step::Push, a, cipher));
    b.restore(empty);
    pull_ms.push_back(run(Step::Pull, b, cipher));

    // Reference: seal every encrypted field of the same records, then open them again.
    auto st = a.store(cipher);
    cloud::CryptoController crypto(cipher);
    std::vector<Model> sealed;
    auto t0 = Clock::now();
    for (const RecordType* type : {&SshConfig::type(), &Host::type()})
      for (const ojson& item : st->raw_list(*type)) {
        Model m = Model::wrap(*type, item);
        sealed.push_back(std::move(crypto.encrypt(m)));
      }
    seal_ms.push_back(ms_since(t0));
    t0 = Clock::now();
    for (Model& m : sealed) crypto.decrypt(m);
    open_ms.push_back(ms_since(t0));
  }
  double push_m = median(push_ms), pull_m = median(pull_ms), seal_m = median(seal_ms), open_m = median(open_ms);

  std::printf("sync push of %d hosts (+%d settings), %zu bytes sent: backend %.1f ms (median of %d), "
              "sealing the same fields alone %.1f ms (%.2fx)\n",
              HOSTS, HOSTS, push_bytes, push_m, ROUNDS, seal_m, push_m / seal_m);
  std::printf("sync pull of the same into an empty vault (%zu hosts stored): backend %.1f ms (median of %d), "
              "opening the same fields alone %.1f ms (%.2fx)\n",
              pulled, pull_m, ROUNDS, open_m, pull_m / open_m);
  std::printf("for scale, with the cloud double answering: push %.1f ms, pull %.1f ms\n", push_double_ms,
              pull_double_ms);
  return pulled == size_t(HOSTS) ? 0 : 1;
}
