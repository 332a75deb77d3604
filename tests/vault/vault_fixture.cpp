#include "vault/vault_fixture.hpp"

namespace vaulttest {

namespace detail {

// The in-process backend's home: a fresh folder set before anything reads HOME.
const fs::path& inproc_home() {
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
const bool g_home_ready = (inproc_home(), true);

std::shared_ptr<const qv::RNCryptor> test_cipher() {
  static auto c = std::make_shared<const qv::RNCryptor>("vault test password", std::string("salt-enc", 8),
                                                        std::string("salt-mac", 8));
  return c;
}

class InProc : public Backend {
 public:
  InProc() {
    inproc_home();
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

bool contains_secret(const std::string& text) {
  for (const char* s : {SECRET_PASSWORD, SECRET_WG_KEY, "PRIVATE KEY"})
    if (text.find(s) != std::string::npos) return true;
  return false;
}

}  // namespace detail

std::unique_ptr<Backend> make_inproc_backend() { return std::make_unique<detail::InProc>(); }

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

std::unique_ptr<Backend> make_binary_backend() { return std::make_unique<detail::Binary>(); }

void inproc_session(bool logged_in, bool cipher, bool must_change_password) {
  qv::SessionState s;
  s.logged_in = logged_in;
  s.username = "tester@example.com";
  if (cipher) s.cryptor = detail::test_cipher();
  s.must_change_password = must_change_password;
  qv::session::begin(std::move(s));
}

void VaultTest::SetUp() {
  inproc_ = GetParam() == "inproc";
  be = inproc_ ? make_inproc_backend() : make_binary_backend();
}

void VaultTest::TearDown() {
  if (!be) return;
  // No reply of the whole test held a password, a private key or a WireGuard configuration.
  for (const ojson& r : replies) EXPECT_FALSE(detail::contains_secret(r.dump())) << r.dump();
  // Nor did the backend log one.
  EXPECT_FALSE(detail::contains_secret(be->log_text())) << be->log_text();
}

ojson VaultTest::call(const std::string& method, const ojson& params) {
  ojson r = be->call(method, params);
  if (std::find(reveal_methods.begin(), reveal_methods.end(), method) == reveal_methods.end()) replies.push_back(r);
  return r;
}

ojson VaultTest::ok(const std::string& method, const ojson& params) {
  ojson r = call(method, params);
  EXPECT_TRUE(r.contains("result")) << method << " " << params.dump() << " -> " << r.dump();
  return r.contains("result") ? r["result"] : ojson(nullptr);
}

ojson VaultTest::err(const std::string& method, const ojson& params) {
  ojson r = call(method, params);
  EXPECT_TRUE(r.contains("error")) << method << " " << params.dump() << " -> " << r.dump();
  return r.contains("error") ? r["error"] : ojson::object();
}

std::string VaultTest::field_of(const std::string& method, const ojson& params) {
  ojson e = err(method, params);
  if (e.value("code", 0) != -32041 || !e.contains("data")) {
    ADD_FAILURE() << method << " " << params.dump() << " -> " << e.dump();
    return "";
  }
  return e["data"].value("field", "");
}

ojson VaultTest::records(const std::string& set_name) {
  ojson doc = be->store_json();
  return doc.contains(set_name) ? doc[set_name] : ojson::array();
}

ojson VaultTest::record(const std::string& set_name, const ojson& id) {
  for (const ojson& r : records(set_name))
    if (r.value("id", ojson(nullptr)) == id) return r;
  return nullptr;
}

}  // namespace vaulttest
