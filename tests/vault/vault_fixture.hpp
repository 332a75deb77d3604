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

namespace detail {

// The in-process backend's home: a fresh folder set before anything reads HOME.
inline const fs::path& inproc_home() {
  // Never destroyed, so the exit handler that removes the folder can still read it.
  static const fs::path* home = [] {
    std::string tmpl = "/tmp/qv-vault-inproc-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    ::setenv("HOME", tmpl.c_str(), 1);
    auto* p = new fs::path(tmpl);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(inproc_home(), ec);
    });
    return p;
  }();
  return *home;
}
inline const bool g_home_ready = (inproc_home(), true);

inline std::shared_ptr<const qv::RNCryptor> test_cipher() {
  static auto c = std::make_shared<const qv::RNCryptor>("vault test password", std::string("salt-enc", 8),
                                                        std::string("salt-mac", 8));
  return c;
}

class InProc : public Backend {
 public:
  InProc() {
    std::error_code ec;
    for (const char* f : {"storage", "storage.bak", "storage.tmp"}) fs::remove(qv::app_dir() / f, ec);
    inproc_session(true, true, false);
  }

  // The background syncs that the requests scheduled finish before the next test's set-up or the
  // process's end, which would otherwise tear the loop and the worker pool down under them.
  ~InProc() override {
    auto& loop = qv::loop();
    loop.restart();
    loop.run_for(std::chrono::seconds(30));
  }

  ojson call(const std::string& method, const ojson& params) override {
    ojson req = ojson::object();
    req["id"] = ++next_id_;
    req["method"] = method;
    req["params"] = params;
    std::promise<ojson> done;
    auto fut = done.get_future();
    boost::asio::co_spawn(qv::loop(), qv::rpc::handle_rpc(req), [&](std::exception_ptr e, ojson r) {
      if (e) done.set_exception(e);
      else done.set_value(std::move(r));
    });
    run_loop_until([&] { return fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    return fut.get();
  }

  std::vector<ojson> call_parallel(const std::vector<Request>& reqs, int /*connections*/) override {
    std::vector<ojson> out(reqs.size());
    size_t left = reqs.size();
    for (size_t i = 0; i < reqs.size(); ++i) {
      ojson req = {{"id", ++next_id_}, {"method", reqs[i].first}, {"params", reqs[i].second}};
      boost::asio::co_spawn(qv::loop(), qv::rpc::handle_rpc(req), [&, i](std::exception_ptr e, ojson r) {
        out[i] = e ? ojson("exception") : std::move(r);
        --left;
      });
    }
    run_loop_until([&] { return left == 0; });
    return out;
  }

  ojson store_json() override {
    auto st = qv::make_storage();
    return st->driver().contents();
  }

  std::string store_bytes() override { return qv::read_file(qv::app_dir() / "storage").value_or(""); }

  void rewrite_store_in_place(const ojson& doc) override {
    std::fstream(qv::app_dir() / "storage", std::ios::binary | std::ios::in | std::ios::out)
        << test_cipher()->encrypt(doc.dump());
  }

  void edit_store(const std::function<void(ojson&)>& fn) override {
    std::lock_guard g(qv::STORE_LOCK);
    auto st = qv::make_storage();
    fn(st->driver().contents());
    st->driver().sync();
  }

  int64_t syncs_scheduled() override { return int64_t(qv::rpc::background_syncs_scheduled()); }

 private:
  // run_loop_until: runs the loop on this thread, one handler at a time, until done() holds. The
  // loop may stop on its own at any moment: when its last piece of work ends, possibly on a worker
  // thread (a background sync's blocking step) and even after this thread restarted it, so the wait
  // is on done() and never on the loop's running out: a stop only costs a restart here.
  template <class Done>
  static void run_loop_until(Done done) {
    auto& loop = qv::loop();
    auto guard = boost::asio::make_work_guard(loop);
    while (!done()) {
      if (loop.stopped()) loop.restart();
      loop.run_one_for(std::chrono::milliseconds(100));
    }
  }

  int64_t next_id_ = 0;
};

inline bool contains_secret(const std::string& text) {
  for (const char* s : {SECRET_PASSWORD, SECRET_WG_KEY, "PRIVATE KEY"})
    if (text.find(s) != std::string::npos) return true;
  return false;
}

}  // namespace detail

inline std::unique_ptr<Backend> make_inproc_backend() { return std::make_unique<detail::InProc>(); }

namespace detail {

// Binary: the backend program signed in online at the cloud double.
class Binary : public Backend {
 public:
  Binary() {
    // The background syncs that follow each change fail at once: these tests rewrite the store file
    // themselves, which a sync running meanwhile would overwrite (sync has tests of its own).
    si_.cloud.refuse("/api/v3/terminal/bulk/", 503);
    // The account's salts (the double answers an existing account unchanged) open the sealed store.
    ojson acc = si_.cloud.add_account({{"email", EMAIL}});
    std::string salt, hmac;
    qv::base64_decode(acc["salt"].get<std::string>(), salt);
    qv::base64_decode(acc["hmac_salt"].get<std::string>(), hmac);
    cipher_ = std::make_unique<qv::RNCryptor>(PASSWORD, salt, hmac);
  }

  ojson call(const std::string& method, const ojson& params) override { return si_.ctl->call(method, params); }

  std::vector<ojson> call_parallel(const std::vector<Request>& reqs, int connections) override {
    std::vector<ojson> out(reqs.size());
    std::vector<std::thread> threads;
    for (int c = 0; c < connections; ++c) {
      threads.emplace_back([&, c] {
        qvtest::Control ctl(*si_.sc);
        // Each connection sends all of its requests before reading any reply.
        std::vector<std::pair<size_t, int64_t>> sent;
        for (size_t i = size_t(c); i < reqs.size(); i += size_t(connections)) sent.push_back({i, ctl.send(reqs[i].first, reqs[i].second)});
        for (auto& [i, id] : sent) out[i] = ctl.wait_reply(id, std::chrono::seconds(120));
      });
    }
    for (auto& t : threads) t.join();
    return out;
  }

  std::string store_bytes() override { return qv::read_file(si_.sc->app_dir() / "storage").value_or(""); }

  ojson store_json() override {
    std::string blob = store_bytes();
    if (blob.empty()) return ojson::object();
    return ojson::parse(cipher_->decrypt(blob));
  }

  // edit_store: rewrites the sealed file while no request is in flight.
  void edit_store(const std::function<void(ojson&)>& fn) override {
    ojson doc = store_json();
    fn(doc);
    fs::path target = si_.sc->app_dir() / "storage", tmp = si_.sc->app_dir() / "storage.edit";
    std::ofstream(tmp, std::ios::binary) << cipher_->encrypt(doc.dump());
    fs::rename(tmp, target);
  }

  void rewrite_store_in_place(const ojson& doc) override {
    std::fstream(si_.sc->app_dir() / "storage", std::ios::binary | std::ios::in | std::ios::out)
        << cipher_->encrypt(doc.dump());
  }

  int64_t syncs_scheduled() override { return -1; }
  std::string log_text() override { return si_.sc->stderr_text(); }

 private:
  static constexpr const char* EMAIL = "vault-tester@example.com";
  static constexpr const char* PASSWORD = "vault test password";
  qvtest::SignedIn si_{EMAIL, PASSWORD};
  std::unique_ptr<qv::RNCryptor> cipher_;
};

}  // namespace detail

inline std::unique_ptr<Backend> make_binary_backend() { return std::make_unique<detail::Binary>(); }

inline void inproc_session(bool logged_in, bool cipher, bool must_change_password) {
  qv::SessionState s;
  s.logged_in = logged_in;
  s.username = "tester@example.com";
  if (cipher) s.cryptor = detail::test_cipher();
  s.must_change_password = must_change_password;
  qv::session::begin(std::move(s));
}

inline void VaultTest::SetUp() {
  inproc_ = GetParam() == "inproc";
  be = inproc_ ? make_inproc_backend() : make_binary_backend();
}

inline void VaultTest::TearDown() {
  if (!be) return;
  // No reply of the whole test held a password, a private key or a WireGuard configuration.
  for (const ojson& r : replies) EXPECT_FALSE(detail::contains_secret(r.dump())) << r.dump();
  // Nor did the backend log one.
  EXPECT_FALSE(detail::contains_secret(be->log_text())) << be->log_text();
}

inline ojson VaultTest::call(const std::string& method, const ojson& params) {
  ojson r = be->call(method, params);
  if (std::find(reveal_methods.begin(), reveal_methods.end(), method) == reveal_methods.end()) replies.push_back(r);
  return r;
}

inline ojson VaultTest::ok(const std::string& method, const ojson& params) {
  ojson r = call(method, params);
  EXPECT_TRUE(r.contains("result")) << method << " " << params.dump() << " -> " << r.dump();
  return r.contains("result") ? r["result"] : ojson(nullptr);
}

inline ojson VaultTest::err(const std::string& method, const ojson& params) {
  ojson r = call(method, params);
  EXPECT_TRUE(r.contains("error")) << method << " " << params.dump() << " -> " << r.dump();
  return r.contains("error") ? r["error"] : ojson::object();
}

inline std::string VaultTest::field_of(const std::string& method, const ojson& params) {
  ojson e = err(method, params);
  if (e.value("code", 0) != -32041 || !e.contains("data")) {
    ADD_FAILURE() << method << " " << params.dump() << " -> " << e.dump();
    return "";
  }
  return e["data"].value("field", "");
}

inline ojson VaultTest::records(const std::string& set_name) {
  ojson doc = be->store_json();
  return doc.contains(set_name) ? doc[set_name] : ojson::array();
}

inline ojson VaultTest::record(const std::string& set_name, const ojson& id) {
  for (const ojson& r : records(set_name))
    if (r.value("id", ojson(nullptr)) == id) return r;
  return nullptr;
}

#define VAULT_BACKENDS(Suite) \
  INSTANTIATE_TEST_SUITE_P(Backends, Suite, ::testing::Values(std::string("binary"), std::string("inproc")), \
                           [](const auto& info) { return info.param; })

}  // namespace vaulttest
