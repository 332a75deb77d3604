// run_one, the assistant's single approved command, in this process over a vault in a temporary
// home: a result, and the reasons of hosts that cannot run.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "app/appenv.hpp"
#include "core/crypto/rncryptor.hpp"
#include "harness/sidecar.hpp"
#include "harness/sshd.hpp"
#include "app/session.hpp"
#include "term/exec_runner.hpp"
#include "term/ssh/hostkeys.hpp"
#include "vault/writer.hpp"

TEST(RunOne, ResultOrReason) {
  qvtest::Sshd d;
  static qvtest::TempDir home;  // the app folder is resolved once per process
  ::setenv("HOME", home.path().c_str(), 1);
  // HOME is already set here, so whatever resolves the app folder from now on lands in the
  // temporary home.
  qv::SessionState s;
  s.logged_in = true;
  s.username = "run-one@example.com";
  s.cryptor = std::make_shared<qv::RNCryptor>("run one password", "saltsalt", "hmachmac");
  qv::session::begin(std::move(s));
  qv::ojson ident = {{"username", d.user()}, {"password", d.password()}};
  // Saves one host and commits before returning, so that run_one can look it up by the returned
  // id.
  auto create_host = [](const qv::ojson& params) {
    qv::vault_writer::Unit unit;
    qv::ojson id = qv::vault_writer::create_host_tree(unit, params, qv::vault_writer::WgCheck()).id();
    unit.commit();
    return id;
  };
  qv::ojson good = create_host({{"label", "good"}, {"address", "127.0.0.1"}, {"port", d.port()}, {"identity", ident}});
  qv::ojson untrusted =
      create_host({{"label", "other"}, {"address", "localhost"}, {"port", d.port()}, {"identity", ident}});
  qv::term::add_known_host("127.0.0.1", d.port(), qv::term::SshKey::from_blob(d.host_key_blob()),
                           qv::app_dir() / "known_hosts");

  auto r = qv::term::exec::run_one(good, "echo hi; echo oops >&2; exit 4");
  // A non-zero exit is a result, not a failure: the code is set and the reason stays empty.
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(r.out, "hi\n");
  EXPECT_EQ(r.err, "oops\n");
  EXPECT_FALSE(r.reason);

  struct Case {
    qv::ojson id;
    std::string reason;
  };
  for (const Case& c : {Case{987654, "host_not_found"}, Case{untrusted, "host_key_unknown"}}) {
    auto f = qv::term::exec::run_one(c.id, "true");
    EXPECT_EQ(f.reason, c.reason) << c.id;
    // The reverse holds for a host that cannot run: a reason, but no exit code and no output.
    EXPECT_FALSE(f.exit_code);
    EXPECT_TRUE(f.out.empty() && f.err.empty());
  }
  // The session is shared by the whole process, so it is ended here.
  qv::session::reset();
}
