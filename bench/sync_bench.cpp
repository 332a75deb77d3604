// Sync benchmark: push of a 5,000-host vault (each host with its own SSH settings) to the cloud double
// and pull of it into an empty vault, beside sealing (and opening) the same records' fields alone,
// measured in the same run. Prints time and the bytes of the push request.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cloud/controllers.hpp"
#include "core/crypto/rncryptor.hpp"
#include "core/random.hpp"
#include "core/storage.hpp"
#include "doubles/cloud_double.hpp"

using namespace qv;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int HOSTS = 5000;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// One vault directory with the config that names its account. dir is declared before cfg because
// members are built in that order and the config needs the path.
struct Home {
  qvtest::TempDir dir{"qvbench-sync-"};
  std::unique_ptr<Config> cfg;
  Home(const ojson& account) {
    cfg = std::make_unique<Config>(AppCommand{dir.path()});
    cfg->set("User", "username", account["email"].get<std::string>());
    cfg->set("User", "apikey", account["token"].get<std::string>());
    cfg->write();
  }
  // Each call opens a new storage object on the same directory, so a block that changes the store
  // calls sync on its driver before the object goes out of scope.
  std::unique_ptr<ApplicationStorage> store(std::shared_ptr<const RNCryptor> cipher) {
    return std::make_unique<ApplicationStorage>(AppCommand{dir.path()}, std::move(cipher), SaveKind::Sync,
                                                ReadKind::Related, DeleteKind::Soft);
  }
};

}  // namespace

// Home a is filled and pushed, then Home b pulls the same account, so the pull has records to
// fetch only because the push ran first. One cipher serves both, which lets b open what a sealed.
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
      // Saved ahead of the host, which stores c.id() as its ssh_config relation.
      st->save(c);
      Host h(ojson{{"label", "host-" + std::to_string(i)},
                   {"address", "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250)},
                   {"protocol", "ssh"}, {"notes", "rack " + std::to_string(i % 40)},
                   {"interaction_date", "2024-03-05T14:07:09"}, {"ssh_config", c.id()}});
      st->save(h);
    }
    st->driver().sync();
  }

  // Reference: seal every encrypted field of the same records, then open them again.
  double seal_ms = 0, open_ms = 0;
  {
    auto st = a.store(cipher);
    cloud::CryptoController crypto(cipher);
    std::vector<Model> sealed;
    auto t0 = Clock::now();
    // The span timed here also covers listing and wrapping the 10,000 records, while opening the
    // store stays outside it.
    for (const RecordType* type : {&SshConfig::type(), &Host::type()})
      for (const ojson& item : st->raw_list(*type)) {
        Model m = Model::wrap(*type, item);
        sealed.push_back(std::move(crypto.encrypt(m)));
      }
    seal_ms = ms_since(t0);
    t0 = Clock::now();
    for (Model& m : sealed) crypto.decrypt(m);
    open_ms = ms_since(t0);
  }

  auto t0 = Clock::now();
  {
    auto st = a.store(cipher);
    // Built inside the timed span, as is the store, so the push time includes both; the pull below
    // uses a config made before its clock starts.
    Config cfg(AppCommand{a.dir.path()});
    cloud::ApiController(cfg, cipher, gate).post_bulk(*st);
    st->driver().sync();
  }
  double push_ms = ms_since(t0);
  size_t push_bytes = 0;
  // Each POST overwrites the size, so the last one in the request log is reported, and 0 if there
  // was none.
  for (const ojson& r : cloud.requests())
    if (r["method"] == "POST") push_bytes = r["body"].get<std::string>().size();

  Home b(account);
  t0 = Clock::now();
  {
    auto st = b.store(cipher);
    cloud::ApiController(*b.cfg, cipher, gate).get_bulk(*st);
    st->driver().sync();
  }
  double pull_ms = ms_since(t0);
  size_t pulled = 0;
  {
    // Counts from a newly opened store once the clock has stopped, so the check adds nothing to
    // the pull time.
    auto st = b.store(cipher);
    pulled = st->raw_list(Host::type()).size();
  }

  std::printf("sync push of %d hosts (+%d settings): %.1f ms, %zu bytes sent\n", HOSTS, HOSTS, push_ms, push_bytes);
  std::printf("sync pull of the same into an empty vault: %.1f ms (%zu hosts stored)\n", pull_ms, pulled);
  std::printf("reference, sealing the same fields alone: %.1f ms; opening them alone: %.1f ms\n", seal_ms, open_ms);
  // A pull that stored fewer or more than 5,000 hosts makes the run fail, however good its timings
  // look.
  return pulled == size_t(HOSTS) ? 0 : 1;
}
