// Vault tests: a signed-in backend to call `vault.*` and `keys.*` on, with every reply kept so that a
// test can assert that no reply ever carried a secret.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "app/appenv.hpp"
#include "core/crypto/rncryptor.hpp"
#include "core/files.hpp"
#include "core/random.hpp"
#include "harness/sidecar.hpp"
#include "harness/signed_in.hpp"
#include "core/async.hpp"
#include "core/storage.hpp"
#include "rpc/router.hpp"
#include "rpc/sync.hpp"
#include "app/session.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vaulttest {

using ojson = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Secret texts the tests store; no reply may contain any of them (reveals excepted).
inline const char* SECRET_PASSWORD = "pw-Secr3t-9f1c";
inline const char* SECRET_WG_KEY = "wgPrivKeyZZ9x";

// wg_text: a WireGuard configuration holding SECRET_WG_KEY, with a loopback endpoint.
inline std::string wg_text() {
  return std::string("[Interface]\nPrivateKey = ") + SECRET_WG_KEY +
         "=\nAddress = 10.9.0.2/32\n\n[Peer]\nPublicKey = cGVlcg==\nEndpoint = 10.1.2.3:51820\nAllowedIPs = 10.9.0.0/24\n";
}

// Backend: calls methods and reads the store file's content.
class Backend {
 public:
  virtual ~Backend() = default;
  // call: the whole reply object ({"id", "result"} or {"id", "error"}).
  virtual ojson call(const std::string& method, const ojson& params) = 0;
  // store_json: the store document as the backend would read it now.
  virtual ojson store_json() = 0;
  // store_bytes: the raw store file, empty when absent.
  virtual std::string store_bytes() = 0;
  // edit_store: changes the store document under the store lock (test set-up of pushed records).
  virtual void edit_store(const std::function<void(ojson&)>& fn) = 0;
  // rewrite_store_in_place: seals doc over the store file's own bytes (same file, no rename), as
  // another process that writes in place would.
  virtual void rewrite_store_in_place(const ojson& doc) = 0;
  // syncs_scheduled: background syncs scheduled so far, or -1 when it cannot be observed.
  virtual int64_t syncs_scheduled() = 0;
  // call_parallel: all requests in flight at once (over `connections` control connections for the
  // program); the replies in request order.
  using Request = std::pair<std::string, ojson>;
  virtual std::vector<ojson> call_parallel(const std::vector<Request>& reqs, int connections) = 0;
  // log_text: what the backend has logged so far.
  virtual std::string log_text() { return ""; }
};


void inproc_session(bool logged_in, bool cipher, bool must_change_password);

// VaultTest runs each test against the real backend program signed in at the cloud double
// ("binary") and against the namespaces in this process ("inproc", where background-sync
// scheduling can be counted).
class VaultTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override;
  void TearDown() override;

  // call: the reply, recorded for the secret check.
  ojson call(const std::string& method, const ojson& params = ojson::object());
  // ok: the result of a call that must succeed.
  ojson ok(const std::string& method, const ojson& params = ojson::object());
  // err: the error object of a call that must fail.
  ojson err(const std::string& method, const ojson& params = ojson::object());
  // field_of: data.field of a validation error (fails the test on anything else).
  std::string field_of(const std::string& method, const ojson& params);
  // records: the stored records of one set (relations as ids).
  ojson records(const std::string& set_name);
  ojson record(const std::string& set_name, const ojson& id);

  std::unique_ptr<Backend> be;
  bool inproc_ = true;
  // expect_syncs: exactly delta background syncs were scheduled since before (in-process only).
  void expect_syncs(int64_t before, int64_t delta) {
    if (before >= 0) {
      EXPECT_EQ(be->syncs_scheduled(), before + delta);
    }
  }
  // Replies of reveal calls, which may hold a secret on purpose.
  std::vector<std::string> reveal_methods = {"vault.reveal_identity_password", "vault.reveal_wg_config"};
  std::vector<ojson> replies;
};

// make_inproc_backend: the namespaces in this process, signed in with a vault cipher, on an empty
// store; make_binary_backend: the backend program signed in online at the cloud double.
std::unique_ptr<Backend> make_inproc_backend();
std::unique_ptr<Backend> make_binary_backend();

#define VAULT_BACKENDS(Suite) \
  INSTANTIATE_TEST_SUITE_P(Backends, Suite, ::testing::Values(std::string("binary"), std::string("inproc")), \
                           [](const auto& info) { return info.param; })

}  // namespace vaulttest
