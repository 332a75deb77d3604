// Browser-test helper: starts the sshd fixture on a free loopback port (on 127.0.0.1 and 127.0.0.2:
// the second address is not one of this machine's names, as a remote host's is not) and prints one JSON line
// {"port", "user", "password"}. Commands on standard input, one per line: "kill_sessions" ends every
// connection's sshd child (the listener stays) and answers "ok"; "authorize LINE" appends a public
// key line to its authorized_keys and answers "ok". End of input stops sshd.
#include <iostream>
#include <string>

#include "harness/sshd.hpp"

int main() {
  qvtest::Sshd sshd({.extra_config = {"ListenAddress 127.0.0.2"}});
  std::cout << "{\"port\": " << sshd.port() << ", \"user\": \"" << sshd.user() << "\", \"password\": \""
            << sshd.password() << "\"}" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "kill_sessions") {
      sshd.kill_sessions();
      std::cout << "ok" << std::endl;
    } else if (line.rfind("authorize ", 0) == 0) {
      sshd.authorize_key(line.substr(10));
      std::cout << "ok" << std::endl;
    } else {
      std::cout << "unknown command" << std::endl;
    }
  }
  return 0;
}
