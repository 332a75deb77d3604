// Test fixture: OpenSSH's real sshd on 127.0.0.1 at a free port, with a temporary host key, its
// own authorized_keys file and a dedicated test user (created once, known password).
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace qv {
class Child;
}

namespace qvtest {

namespace fs = std::filesystem;

// The test user that every sshd of the tests lets in.
struct SshTestUser {
  std::string name;
  std::string password;
  fs::path home;
};
// ssh_test_user: creates the user on first use (idempotent across processes).
const SshTestUser& ssh_test_user();

// run_tool: runs a program to its end and returns its standard output; throws on a non-zero exit.
std::string run_tool(const std::vector<std::string>& argv);

class Sshd {
 public:
  struct Options {
    std::string host_key_type = "ed25519";  // ssh-keygen -t
    std::vector<std::string> extra_config;  // further sshd_config lines
    std::string sftp_server = "internal-sftp";  // the command of the sftp subsystem
  };
  Sshd();
  explicit Sshd(Options opts);
  ~Sshd();
  Sshd(const Sshd&) = delete;

  uint16_t port() const { return port_; }
  const fs::path& dir() const { return dir_; }
  const std::string& user() const { return ssh_test_user().name; }
  const std::string& password() const { return ssh_test_user().password; }
  // The host key's public blob in SSH wire encoding, and its type name.
  std::string host_key_blob() const;
  std::string host_key_type() const;

  // authorize_key: appends a public line to authorized_keys.
  void authorize_key(const std::string& public_line);
  // swap_host_key: a new host key of the given type; sshd restarts on the same port.
  void swap_host_key(const std::string& type = "ed25519");
  // kill_sessions: kills (SIGKILL) every process sshd started for its connections; the listener stays.
  void kill_sessions();
  void restart();
  pid_t pid() const;

 private:
  void start();
  void stop();
  Options opts_;
  fs::path dir_;
  uint16_t port_ = 0;
  std::unique_ptr<qv::Child> child_;
};

// make_key: generates a key with ssh-keygen into dir/name (and name.pub); returns the private text.
std::string make_key(const fs::path& dir, const std::string& name, const std::string& type,
                     const std::string& passphrase = "");
// read_text: the whole file, or empty text when it cannot be read.
std::string read_text(const fs::path& p);

}  // namespace qvtest
