// A signed-in in-process backend with an SSH terminal open on a real sshd, and a folder on the
// server side (owned by sshd's test user) where the tests make their remote files.
#pragma once
#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <thread>

#include <openssl/evp.h>

#include "core/crypto/rncryptor.hpp"
#include "harness/paths.hpp"
#include "harness/sshd.hpp"
#include "term/ssh/sftp_transfers.hpp"
#include "term/ssh/hostkeys.hpp"
#include "harness/inproc.hpp"

namespace qvtest::sftp {

using namespace qvtest::inproc;
using namespace std::chrono_literals;

inline ojson ok(const std::string& method, const ojson& params) {
  auto r = rpc(method, params);
  EXPECT_TRUE(r.contains("result")) << method << " " << params.dump() << ": " << r.dump();
  return r.contains("result") ? r["result"] : ojson();
}

inline ojson error_of(const std::string& method, const ojson& params) {
  auto r = rpc(method, params);
  EXPECT_TRUE(r.contains("error")) << method << " " << params.dump() << ": " << r.dump();
  return r.contains("error") ? r["error"] : ojson();
}

// owned_by_test_user: hands a local path to sshd's test user (the tests run as root).
inline void owned_by_test_user(const fs::path& p) {
  struct passwd* pw = ::getpwnam(ssh_test_user().name.c_str());
  if (!pw || ::lchown(p.c_str(), pw->pw_uid, pw->pw_gid) != 0) throw std::runtime_error("chown failed");
}

inline void write_file(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}

inline std::string pseudo_random(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

inline std::string sha256_of(const fs::path& p) {
  std::string data = read_text(p);
  unsigned char md[32];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

// make_sparse: a file of n zero bytes that takes no room.
inline void make_sparse(const fs::path& p, uintmax_t n) {
  std::ofstream(p).close();
  fs::resize_file(p, n);
}

class Remote {
 public:
  Remote() {
    std::string tmpl = "/tmp/qvsftp-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    fs::permissions(dir_, fs::perms(0755));
    owned_by_test_user(dir_);
  }
  ~Remote() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& dir() const { return dir_; }
  std::string path(const std::string& rel) const { return (dir_ / rel).string(); }
  // file / folder: made locally and handed to the test user, so sshd's side may change them.
  fs::path file(const std::string& rel, const std::string& data) const {
    fs::path p = dir_ / rel;
    write_file(p, data);
    owned_by_test_user(p);
    return p;
  }
  fs::path folder(const std::string& rel) const {
    fs::path p = dir_;
    for (const auto& part : fs::path(rel)) {
      p /= part;
      if (fs::create_directory(p)) owned_by_test_user(p);
    }
    return p;
  }

 private:
  fs::path dir_;
};

// Terminal: an SSH terminal of the test user, attached like the page attaches it.
class Terminal {
 public:
  explicit Terminal(const Sshd& sshd) {
    ojson host = ok("vault.create_host", {{"label", "sftp-" + std::to_string(sshd.port()) + "-" + std::to_string(++count_)},
                                          {"address", "127.0.0.1"},
                                          {"port", sshd.port()},
                                          {"identity", {{"username", sshd.user()}, {"password", sshd.password()}}}});
    opened_ = ok("term.open", {{"host_id", host["id"]}, {"accepted_hosts", {qv::term::host_spec("127.0.0.1", sshd.port())}}});
    ws_ = attach(opened_);
    id_ = opened_["session_id"].get<std::string>();
  }
  const std::string& id() const { return id_; }
  // close: term.close while the page reads on until the data channel ends.
  void close() {
    auto closing = rpc_async("term.close", {{"session_id", id_}});
    read_to_close(*ws_);
    closing.get();
  }

 private:
  static inline int count_ = 0;
  ojson opened_;
  std::unique_ptr<WsClient> ws_;
  std::string id_;
};

// Relay: sshd options whose SFTP server is OpenSSH's sftp-server behind tests/sftp/sftp_relay.py with
// the given options (holding answers, rewriting names), the script copied where sshd's test user can
// run it.
class Relay {
 public:
  explicit Relay(const std::string& options) {
    std::string tmpl = "/tmp/qvrelay-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    fs::permissions(dir_, fs::perms(0755));
    fs::copy_file(fs::path(harness::source_dir()) / "tests/sftp/sftp_relay.py", dir_ / "sftp_relay.py");
    fs::permissions(dir_ / "sftp_relay.py", fs::perms(0755));
    opts_.sftp_server = "/usr/bin/python3 " + (dir_ / "sftp_relay.py").string() + " " + options;
  }
  ~Relay() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const Sshd::Options& sshd_options() const { return opts_; }

 private:
  fs::path dir_;
  Sshd::Options opts_;
};

// OneTerminal: signed in with a vault, a sshd, a remote folder, a local folder and a terminal open
// on that sshd (`sid` its session id): what most SFTP tests start from.
class OneTerminal : public ::testing::Test {
 protected:
  struct SignedIn {
    SignedIn() { sign_in(true); }
  } signed_in_;
  Sshd sshd;
  Remote remote;
  TempDir local;
  Terminal term{sshd};
  const std::string& sid = term.id();
};

// start_transfer: starts a transfer (sftp.download / sftp.upload); its id, "t-" and 16 hex digits.
inline std::string start_transfer(const std::string& method, const ojson& params) {
  ojson r = ok(method, params);
  EXPECT_TRUE(r["transfer_id"].is_string()) << r.dump();
  std::string id = r.value("transfer_id", "");
  EXPECT_EQ(id.size(), 18u);
  EXPECT_EQ(id.rfind("t-", 0), 0u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 2), std::string::npos);
  return id;
}

inline ojson transfer_of(const std::string& session, const std::string& tid) {
  ojson list = ok("sftp.transfers", {{"session_id", session}})["transfers"];
  for (auto& t : list)
    if (t["transfer_id"] == tid) return t;
  return ojson();
}

// wait_for: polls the transfer like the page does until pred holds; the samples seen on the way.
template <class Pred>
std::vector<ojson> wait_for(const std::string& session, const std::string& tid, Pred pred,
                            std::chrono::seconds limit = 60s) {
  std::vector<ojson> seen;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    ojson t = transfer_of(session, tid);
    seen.push_back(t);
    if (pred(t)) return seen;
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "transfer " << tid << " never reached the awaited state: " << seen.back().dump();
  return seen;
}

inline bool terminal_state(const ojson& t) {
  return t.is_object() && (t["state"] == "done" || t["state"] == "error" || t["state"] == "canceled");
}

inline std::vector<ojson> wait_end(const std::string& session, const std::string& tid) {
  return wait_for(session, tid, terminal_state);
}

}  // namespace qvtest::sftp
