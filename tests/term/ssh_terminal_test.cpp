// SSH terminals of stored hosts against OpenSSH's sshd: trust on first use, the shell through the
// data channel, close codes of a clean exit, a killed shell and a lost server process.
#include <fstream>

#include "app/appenv.hpp"
#include "core/crypto/rncryptor.hpp"
#include "harness/loopback.hpp"
#include "harness/sshd.hpp"
#include "inproc.hpp"

using namespace qvtest;
using namespace qvtest::inproc;
using namespace std::chrono_literals;

namespace {

ojson ok(const std::string& method, const ojson& params) {
  auto r = rpc(method, params);
  EXPECT_TRUE(r.contains("result")) << method << ": " << r.dump();
  return r["result"];
}

// stored_host: a host for the sshd's test user with its saved password and a start-up snippet.
ojson stored_host(const Sshd& sshd, const std::string& label, bool with_password = true) {
  ojson snip = ok("vault.create_snippet", {{"label", "s-" + label}, {"script", "export QV_SNIP=ran\n\n\n"}});
  ojson ident = {{"username", sshd.user()}};
  if (with_password) ident["password"] = sshd.password();
  return ok("vault.create_host", {{"label", label}, {"address", "127.0.0.1"}, {"port", sshd.port()},
                                  {"startup_snippet_id", snip["id"]}, {"identity", ident}});
}

ojson open_trusted(const ojson& host) {
  auto first = rpc("term.open", {{"host_id", host["id"]}});
  EXPECT_EQ(first["error"]["code"], -32052) << first.dump();
  EXPECT_EQ(first["error"]["data"]["hop"], "dest");
  auto r = rpc("term.open", {{"host_id", host["id"]}, {"accepted_hosts", {first["error"]["data"]["host_spec"]}}});
  EXPECT_TRUE(r.contains("result")) << r.dump();
  return r["result"];
}

}  // namespace

TEST(SshTerminal, OpenTypeAndCloseCodes) {
  sign_in(true);
  Sshd sshd;
  ojson host = stored_host(sshd, "web");
  auto first = rpc("term.open", {{"host_id", host["id"]}});
  ASSERT_EQ(first["error"]["code"], -32052) << first.dump();
  EXPECT_EQ(first["error"]["message"], "host_key_unknown");
  EXPECT_EQ(first["error"]["data"]["host_spec"], "[127.0.0.1]:" + std::to_string(sshd.port()));
  EXPECT_TRUE(first["error"]["data"]["fingerprint"].get<std::string>().rfind("SHA256:", 0) == 0);

  // Accepted: the shell opens; the snippet ran with exactly one line end.
  auto o = open_trusted(host);
  ASSERT_TRUE(o.is_object());
  EXPECT_EQ(o["forwards"], ojson::array());
  auto ws = attach(o);
  std::string seen;
  ws->send_text("echo \"T=$TERM S=$QV_SNIP\"\n");
  EXPECT_TRUE(read_until(*ws, "T=xterm-256color S=ran", seen)) << seen;
  ws->send_text("exit\n");
  EXPECT_EQ(read_to_close(*ws), 4000);
  EXPECT_EQ(ws->close_reason(), "");

  // Once trusted, the host opens at once; a shell killed by a signal ends without an exit status.
  auto r = rpc("term.open", {{"host_id", host["id"]}});
  ASSERT_TRUE(r.contains("result")) << r.dump();
  auto ws2 = attach(r["result"]);
  ws2->send_text("kill -9 $$\n");
  EXPECT_EQ(read_to_close(*ws2), 4001);
  EXPECT_EQ(ws2->close_reason(), "session_ended");

  // The server process serving the session dies: the transport is lost.
  r = rpc("term.open", {{"host_id", host["id"]}});
  ASSERT_TRUE(r.contains("result")) << r.dump();
  auto ws3 = attach(r["result"]);
  ws3->send_text("echo al\"\"ive\n");
  ASSERT_TRUE(read_until(*ws3, "alive", seen));
  sshd.kill_sessions();
  EXPECT_EQ(read_to_close(*ws3), 4002);
  EXPECT_EQ(ws3->close_reason(), "peer_lost");

  // term.close ends an attached session with 1000.
  r = rpc("term.open", {{"host_id", host["id"]}, {"cols", 100}, {"rows", 30}});
  auto ws4 = attach(r["result"]);
  ws4->send_text("stty size; echo do\"\"ne\n");
  EXPECT_TRUE(read_until(*ws4, "done", seen));
  EXPECT_NE(seen.find("30 100"), std::string::npos);
  auto closing = rpc_async("term.close", {{"session_id", r["result"]["session_id"]}});
  EXPECT_EQ(read_to_close(*ws4), 1000);
  closing.get();
}

TEST(SshTerminal, ErrorRows) {
  sign_out();
  EXPECT_EQ(rpc("term.open", {{"host_id", 1}})["error"], (ojson{{"code", -32050}, {"message", "not_authenticated"}}));
  sign_in(true);
  Sshd sshd;
  EXPECT_EQ(rpc("term.open", {{"host_id", 999999}})["error"], (ojson{{"code", -32051}, {"message", "host_not_found"}}));
  // No password anywhere: asked for before any connection.
  ojson bare = stored_host(sshd, "bare", false);
  EXPECT_EQ(rpc("term.open", {{"host_id", bare["id"]}})["error"],
            (ojson{{"code", -32054}, {"message", "needs_password"}, {"data", {{"needs_password", true}, {"hop", "dest"}}}}));
  // A wrong typed password after the key was accepted.
  auto known_name = "[127.0.0.1]:" + std::to_string(sshd.port());
  auto wrong = rpc("term.open", {{"host_id", bare["id"]}, {"password", "wrong"}, {"accepted_hosts", {known_name}}});
  EXPECT_EQ(wrong["error"], (ojson{{"code", -32055}, {"message", "auth_failed"}, {"data", {{"hop", "dest"}}}}));
  // Nothing listening on the port.
  uint16_t closed = free_port();
  ojson gone = ok("vault.create_host", {{"label", "gone"}, {"address", "127.0.0.1"}, {"port", closed},
                                        {"identity", {{"username", "u"}, {"password", "p"}}}});
  EXPECT_EQ(rpc("term.open", {{"host_id", gone["id"]}})["error"],
            (ojson{{"code", -32057},
                   {"message", "connection_refused"},
                   {"data", {{"host", "127.0.0.1"}, {"port", closed}}}}));
  EXPECT_EQ(session_count(), 0u);
}

// The rows that come from the key, the name, the network and the server's refusal, each against a
// real sshd or a loopback listener; no row leaves a session behind.
TEST(SshTerminal, KeyNameTimeoutAndRefusalRows) {
  sign_in(true);
  Sshd sshd;
  qvtest::TempDir keys;
  auto key_host = [&](const std::string& label, const std::string& passphrase) {
    ojson key = ok("keys.import", {{"label", label},
                                   {"private_key", make_key(keys.path(), label, "ed25519", passphrase)},
                                   {"passphrase", passphrase}});
    return ok("vault.create_host", {{"label", label}, {"address", "127.0.0.1"}, {"port", sshd.port()},
                                    {"identity", {{"username", sshd.user()}, {"ssh_key_id", key["id"]}}}});
  };
  auto known_name = "[127.0.0.1]:" + std::to_string(sshd.port());

  // A key locked by a passphrase: asked for before any connection; with a wrong one no key type
  // reads the text.
  ojson locked = key_host("locked", "secret");
  EXPECT_EQ(rpc("term.open", {{"host_id", locked["id"]}})["error"],
            (ojson{{"code", -32056}, {"message", "key_passphrase_required"}}));
  EXPECT_EQ(rpc("term.open", {{"host_id", locked["id"]}, {"key_passphrase", "nope"}})["error"],
            (ojson{{"code", -32060}, {"message", "invalid_key"}}));
  // The right passphrase gets as far as the server, which does not know the key: with no password
  // in this attempt the user is asked for one.
  auto refused = rpc("term.open", {{"host_id", locked["id"]}, {"key_passphrase", "secret"}, {"accepted_hosts", {known_name}}});
  EXPECT_EQ(refused["error"],
            (ojson{{"code", -32054}, {"message", "needs_password"}, {"data", {{"needs_password", true}, {"hop", "dest"}}}}));

  // A name that does not resolve.
  ojson nowhere = ok("vault.create_host", {{"label", "nowhere"}, {"address", "no-such-host.invalid"}, {"port", 22},
                                           {"identity", {{"username", "u"}, {"password", "p"}}}});
  EXPECT_EQ(rpc("term.open", {{"host_id", nowhere["id"]}})["error"],
            (ojson{{"code", -32057}, {"message", "dns_error"}, {"data", {{"host", "no-such-host.invalid"}}}}));

  // A listener that takes the connection and never says a word: the time-out, after 15 s.
  LoopbackListener silent(4);
  int port = silent.port;
  ojson mute = ok("vault.create_host", {{"label", "mute"}, {"address", "127.0.0.1"}, {"port", port},
                                        {"identity", {{"username", "u"}, {"password", "p"}}}});
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(rpc("term.open", {{"host_id", mute["id"]}})["error"],
            (ojson{{"code", -32058}, {"message", "connect_timeout"}, {"data", {{"host", "127.0.0.1"}, {"port", port}}}}));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 14s);
  EXPECT_EQ(session_count(), 0u);
}

// `cat` of a large file to a page that reads slowly: sshd is held back through the channel's
// window, so the backend's memory stays flat, no frame is larger than 64 KiB and the output keeps
// coming at the reader's pace.
TEST(SshTerminal, SlowReaderHoldsCatBack) {
  sign_in(true);
  Sshd sshd;
  qvtest::TempDir dir;
  fs::path big = dir.path() / "big";
  { std::ofstream(big).close(); }
  fs::resize_file(big, 1ull << 30);  // a sparse gigabyte of zeros
  // sshd's test user is not the one running the tests.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(big, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  ojson host = stored_host(sshd, "cat");
  auto o = open_trusted(host);
  ASSERT_TRUE(o.is_object());
  auto ws = attach(o);
  ws->send_text("stty -echo; cat " + big.string() + " | tr '\\0' x\n");
  auto r = read_slowly(*ws);
  EXPECT_LT(r.rss_growth_kib, 16 * 1024) << "RSS grew by " << r.rss_growth_kib << " KiB";
  EXPECT_LE(r.largest, 65536u);
  EXPECT_EQ(r.frames, 500u) << "the output stopped";
  EXPECT_LT(r.total, 1ull << 30) << "the whole file was read ahead of the page";
  auto closing = rpc_async("term.close", {{"session_id", o["session_id"]}});
  while (ws->read(10s)) {
  }
  EXPECT_EQ(ws->close_code(), 1000);
  closing.get();
}

TEST(SshTerminal, JumpHostAsksForEachHopsKey) {
  sign_in(true);
  Sshd bastion, dest;
  ojson jump = ok("vault.create_host", {{"label", "bastion"}, {"address", "localhost"}, {"port", bastion.port()},
                                        {"identity", {{"username", bastion.user()}, {"password", bastion.password()}}}});
  ojson target = ok("vault.create_host", {{"label", "inner"}, {"address", "127.0.0.1"}, {"port", dest.port()},
                                          {"jump_host_id", jump["id"]},
                                          {"identity", {{"username", dest.user()}, {"password", dest.password()}}}});
  auto first = rpc("term.open", {{"host_id", target["id"]}});
  ASSERT_EQ(first["error"]["code"], -32052) << first.dump();
  EXPECT_EQ(first["error"]["data"]["hop"], "jump");
  EXPECT_EQ(first["error"]["data"]["host_spec"], "[localhost]:" + std::to_string(bastion.port()));
  ojson accepted = {first["error"]["data"]["host_spec"]};
  auto second = rpc("term.open", {{"host_id", target["id"]}, {"accepted_hosts", accepted}});
  ASSERT_EQ(second["error"]["code"], -32052) << second.dump();
  EXPECT_EQ(second["error"]["data"]["hop"], "dest");
  EXPECT_EQ(second["error"]["data"]["host_spec"], "[127.0.0.1]:" + std::to_string(dest.port()));
  // The bastion is trusted now; accepting the destination opens the shell through it.
  auto third = rpc("term.open", {{"host_id", target["id"]}, {"accept_host_key", true}});
  ASSERT_TRUE(third.contains("result")) << third.dump();
  auto ws = attach(third["result"]);
  std::string seen;
  ws->send_text("echo hop\"\"ped\n");
  EXPECT_TRUE(read_until(*ws, "hopped", seen)) << seen;
  auto closing = rpc_async("term.close", {{"session_id", third["result"]["session_id"]}});
  EXPECT_EQ(read_to_close(*ws), 1000);
  closing.get();
  // A wrong saved password at the bastion names the jump hop.
  ojson bad_jump = ok("vault.create_host", {{"label", "bastion2"}, {"address", "localhost"}, {"port", bastion.port()},
                                            {"identity", {{"username", bastion.user()}, {"password", "wrong"}}}});
  ojson t2 = ok("vault.create_host", {{"label", "inner2"}, {"address", "127.0.0.1"}, {"port", dest.port()},
                                      {"jump_host_id", bad_jump["id"]},
                                      {"identity", {{"username", dest.user()}, {"password", dest.password()}}}});
  EXPECT_EQ(rpc("term.open", {{"host_id", t2["id"]}})["error"],
            (ojson{{"code", -32055}, {"message", "auth_failed"}, {"data", {{"hop", "jump"}}}}));
  // Both hops are in the known-hosts list; forgetting one removes only it.
  auto known_names = [] {
    std::set<std::string> out;
    ojson listed = rpc("term.list_known_hosts");
    for (auto& e : listed["result"]) out.insert(e["host"].get<std::string>());
    return out;
  };
  std::string jump_name = "[localhost]:" + std::to_string(bastion.port());
  std::string dest_name = "[127.0.0.1]:" + std::to_string(dest.port());
  EXPECT_TRUE(known_names().count(jump_name) && known_names().count(dest_name)) << rpc("term.list_known_hosts").dump();
  EXPECT_EQ(rpc("term.forget_host", {{"host", jump_name}})["result"], (ojson{{"ok", true}}));
  EXPECT_FALSE(known_names().count(jump_name));
  EXPECT_TRUE(known_names().count(dest_name));
}

TEST(SshTerminal, UnreadableDefaultTunnelDialsNothing) {
  sign_in(true);
  Sshd sshd;
  ojson host = stored_host(sshd, "tunnelled");
  fs::path dir = on_loop([] { return qv::app_dir(); });
  fs::path prefs = dir / "gui_prefs.json", wg = dir / "wg_default.enc";
  std::ofstream(prefs) << R"({"connection": {"wg_default_enabled": true}})";
  std::ofstream(wg) << "not a sealed configuration";
  auto r = rpc("term.open", {{"host_id", host["id"]}, {"accept_host_key", true}});
  EXPECT_EQ(r["error"], (ojson{{"code", -32057}, {"message", "host_unreachable"}})) << r.dump();
  // Excluding the host from the default tunnel lets it connect directly again.
  std::ofstream(prefs) << ojson{{"connection", {{"wg_default_enabled", true}, {"wg_default_exclude", {host["id"]}}}}}.dump();
  r = rpc("term.open", {{"host_id", host["id"]}, {"accept_host_key", true}});
  EXPECT_TRUE(r.contains("result")) << r.dump();
  if (r.contains("result")) rpc("term.close", {{"session_id", r["result"]["session_id"]}});
  fs::remove(prefs);
  fs::remove(wg);
}

// Two shells on two connections to one server; the second one types exit at once after it is
// attached, many times over: each exit ends its data channel with the clean-exit code, promptly.
TEST(SshTerminal, ExitRightAfterSecondAttachClosesWith4000) {
  sign_in(true);
  Sshd sshd;
  ojson host = stored_host(sshd, "pair");
  auto o1 = open_trusted(host);
  ASSERT_TRUE(o1.is_object());
  auto ws1 = attach(o1);
  for (int round = 0; round < 20; ++round) {
    auto r = rpc("term.open", {{"host_id", host["id"]}});
    ASSERT_TRUE(r.contains("result")) << r.dump();
    auto ws2 = attach(r["result"]);
    // Output that ends together with the shell: the last of it and the end come while a chunk is
    // still on its way to the page.
    ws2->send_text(round % 2 ? "exit\n" : "head -c 2000000 /dev/zero | tr \"\\\\0\" a; exit\n");
    EXPECT_EQ(read_to_close(*ws2, 5s), 4000) << "round " << round;
  }
  ws1->send_text("exit\n");
  EXPECT_EQ(read_to_close(*ws1, 5s), 4000);
}
