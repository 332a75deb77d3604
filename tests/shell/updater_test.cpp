// The updater against the update-server double: offers, signatures and the swap of the program.
#include <gtest/gtest.h>

#include "desktop.hpp"
#include "minisign.hpp"
#include "updater.hpp"

using namespace qvshell;
using namespace qvdesk;

TEST(Updater, VersionOrder) {
  struct Case {
    std::string a, b;
    bool newer;
  };
  const std::vector<Case> cases = {
      {"0.5.54", "0.5.53", true},  {"0.6.0", "0.5.53", true},   {"1.0.0", "0.99.99", true},
      {"0.5.53", "0.5.53", false}, {"0.5.52", "0.5.53", false}, {"0.5.100", "0.5.53", true},
      {"v0.5.54", "0.5.53", true}, {"0.5.54-beta", "0.5.53", true}, {"0.5.53-beta", "0.5.53", false},
  };
  for (auto& c : cases) EXPECT_EQ(version_newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
  // A version that is not three numbers is an error, not a quiet "not newer".
  EXPECT_THROW(version_newer("five", "0.5.53"), UpdateError);
  EXPECT_THROW(version_newer("0.5", "0.5.53"), UpdateError);
}

// A reply has three outcomes: an offer, no offer (status 204, or a version that is not newer than
// the running one), or UpdateError when the reply cannot be used.
TEST(Updater, ServerReplies) {
  const std::string ok =
      R"({"version":"0.5.54","notes":"n","pub_date":"2026-01-01T00:00:00Z","url":"https://x/y.tar.gz","signature":"c2ln"})";
  auto u = parse_update_reply(200, ok, "0.5.53");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->version, "0.5.54");
  EXPECT_EQ(u->notes, "n");
  EXPECT_EQ(u->url, "https://x/y.tar.gz");
  EXPECT_FALSE(parse_update_reply(204, "", "0.5.53"));
  EXPECT_FALSE(parse_update_reply(200, ok, "0.5.54"));  // not newer: no offer
  for (auto [status, body] : std::vector<std::pair<long, std::string>>{
           {500, ""},
           {200, "[]"},
           {200, "not json"},
           {200, R"({"version":"0.5.54","url":"https://x"})"},                        // no signature
           {200, R"({"version":"0.5.54","url":"file:///x","signature":"c2ln"})"},     // not http(s)
           {200, R"({"version":54,"url":"https://x","signature":"c2ln"})"}}) {
    EXPECT_THROW(parse_update_reply(status, body, "0.5.53"), UpdateError) << status << " " << body;
  }
}

namespace {

// An installed program folder and an update archive for it, signed by the test key.
struct Fixture {
  // Members are initialised in the order declared, so tmp must stay first: the paths and the keys
  // are built from it. The server, declared last, is destroyed first, while its folder still
  // exists.
  qvtest::TempDir tmp{"qv-updater-"};
  fs::path install = tmp.path() / "app";
  fs::path archive = tmp.path() / "update.tar.gz";
  Keys keys = make_keys(tmp.path(), "good");
  std::unique_ptr<UpdateServer> server;

  // The archive packs only the program and its resources. The extra other.txt in the installation
  // shows whether an install touches files that the update does not carry.
  Fixture() {
    write_text(install / "quorvane", "old program\n", true);
    write_text(install / "resources" / "sidecar" / "quorvane-sidecar", "old backend\n", true);
    write_text(install / "other.txt", "left alone\n");
    fs::path stage = tmp.path() / "stage";
    write_text(stage / "quorvane", "new program\n", true);
    write_text(stage / "resources" / "sidecar" / "quorvane-sidecar", "new backend\n", true);
    // EXPECT rather than ASSERT, because the fatal form contains a return statement that a
    // constructor cannot hold.
    EXPECT_EQ(sh("tar -czf '" + archive.string() + "' -C '" + stage.string() + "' quorvane resources"), 0);
    server = std::make_unique<UpdateServer>(tmp.path());
  }
  // The signature is passed as the full text of a minisign file, so a caller can offer one made in
  // either form. The reply carries it base64-encoded as a single JSON string.
  void offer(const std::string& signature_text, const std::string& version = "0.5.54") {
    server->set({{"version", version},
                 {"notes", "Correções"},
                 {"pub_date", "2026-12-01T00:00:00Z"},
                 {"url", server->base() + "/download/update.tar.gz"},
                 {"signature", qv::base64_encode(signature_text)}},
                {{"/download/update.tar.gz", archive.string()}});
  }
  // The double braces are literal placeholders that check_for_update fills in; the request then
  // ends in, for example, /linux/, the architecture and /0.5.53.
  std::string endpoint() const { return server->base() + "/api/update/{{target}}/{{arch}}/{{current_version}}"; }
  // installed: the installed files, for comparing before and after.
  std::map<std::string, std::string> installed() const {
    // A map keeps the entries sorted by relative path, so two snapshots compare equal whatever
    // order the folder is walked in. Folders are recorded too, so a leftover empty one also shows
    // up as a difference.
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(install))
      out[fs::relative(e.path(), install).string()] = e.is_regular_file() ? slurp(e.path()) : "<dir>";
    return out;
  }
};

}  // namespace

TEST(Updater, NoUpdateIsHttp204) {
  Fixture f;
  EXPECT_FALSE(check_for_update(f.endpoint(), "0.5.53"));
  EXPECT_NE(f.server->requests().find("/api/update/linux/" + update_arch() + "/0.5.53"), std::string::npos);
  f.offer(sign(f.keys, f.archive), "0.5.53");  // same version: not offered
  EXPECT_FALSE(check_for_update(f.endpoint(), "0.5.53"));
}

TEST(Updater, SignedUpdateInstallsInBothSignatureForms) {
  // Each form gets its own Fixture, since a successful install replaces the old files that the
  // next pass must start from.
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    Fixture f;
    f.offer(sign(f.keys, f.archive, legacy));
    auto u = check_for_update(f.endpoint(), "0.5.53");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->version, "0.5.54");
    // Installing takes two steps: download_update fetches the archive, checks its signature and
    // returns the work folder, which install_update then uses for the swap.
    fs::path work = download_update(*u, f.keys.pub_b64(), f.install);
    install_update(work, f.install);
    auto files = f.installed();
    EXPECT_EQ(files["quorvane"], "new program\n");
    EXPECT_EQ(files["resources/sidecar/quorvane-sidecar"], "new backend\n");
    EXPECT_EQ(files["other.txt"], "left alone\n");
    // Comparing contents says nothing about file modes; without the owner's execute bit the new
    // program could not be started.
    EXPECT_TRUE(fs::status(f.install / "quorvane").permissions() != fs::perms::none &&
                (fs::status(f.install / "quorvane").permissions() & fs::perms::owner_exec) != fs::perms::none);
    for (auto& [name, _] : files) EXPECT_EQ(name.find(".quorvane-update"), std::string::npos) << name;
  }
}

// One Fixture serves all the cases, because a refused update must leave the installation as the
// next case needs it.
TEST(Updater, RefusedUpdatesLeaveTheInstallationUnchanged) {
  Fixture f;
  Keys other = make_keys(f.tmp.path(), "other");
  const std::string good = sign(f.keys, f.archive);
  // A minisign file has four lines: untrusted comment, signature, trusted comment and global
  // signature. Index 1 is therefore the signature and index 2 the trusted comment.
  auto lines = [](const std::string& s) {
    std::vector<std::string> v;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
  };
  auto join = [](const std::vector<std::string>& v) {
    std::string s;
    for (auto& l : v) s += l + "\n";
    return s;
  };
  // A bad signature: one byte of the Ed25519 signature flipped.
  auto bad = lines(good);
  {
    std::string raw;
    ASSERT_TRUE(qv::base64_decode(bad[1], raw));
    // The decoded line holds 2 bytes of algorithm, 8 of key id and 64 of signature. Byte 20 is
    // thus byte 10 of the signature; flipping one below 10 would test the algorithm or key id
    // instead.
    raw[20] ^= 1;
    bad[1] = qv::base64_encode(raw);
  }
  // A changed trusted comment.
  auto comment = lines(good);
  // The global signature on the last line covers this comment and is left as it was, so it no
  // longer matches.
  comment[2] = "trusted comment: timestamp:2 file:update.tar.gz";
  // A tampered archive: signed first, then changed.
  fs::path tampered = f.tmp.path() / "tampered.tar.gz";
  // A copy is changed so that the other cases still serve the intact archive.
  fs::copy_file(f.archive, tampered);
  const std::string tampered_sig = sign(f.keys, tampered);
  { std::ofstream(tampered, std::ios::app) << "x"; }

  struct Case {
    std::string name, sig;
    fs::path file;
  };
  const std::vector<Case> cases = {
      {"bad signature", join(bad), f.archive},
      {"wrong key id", sign(other, f.archive), f.archive},
      {"tampered archive", tampered_sig, tampered},
      {"changed trusted comment", join(comment), f.archive},
  };
  const auto before = f.installed();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.server->set({{"version", "0.5.54"},
                   {"url", f.server->base() + "/download/update.tar.gz"},
                   {"signature", qv::base64_encode(c.sig)}},
                  {{"/download/update.tar.gz", c.file.string()}});
    // The check still returns an offer, as the signature is only verified on download.
    auto u = check_for_update(f.endpoint(), "0.5.53");
    ASSERT_TRUE(u);
    EXPECT_THROW(download_update(*u, f.keys.pub_b64(), f.install), UpdateError);
    EXPECT_EQ(f.installed(), before);  // nothing changed, the download is gone
  }
  // Direct check of the verifier on the same cases, with the reasons.
  EXPECT_TRUE(verify_minisign(f.archive, good, slurp(f.keys.pub)).ok);
  // The loop sees just an UpdateError; the texts here show that each case fails for its own
  // reason.
  EXPECT_EQ(verify_minisign(f.archive, sign(other, f.archive), slurp(f.keys.pub)).error,
            "the signature was made with another key");
  EXPECT_EQ(verify_minisign(f.archive, join(comment), slurp(f.keys.pub)).error, "trusted comment verification failed");
}

// These archives carry valid signatures, so download_update accepts them and the refusal has to
// come from install_update.
TEST(Updater, ArchivesThatCannotBeInstalledLeaveTheInstallationUnchanged) {
  Fixture f;
  fs::path stage = f.tmp.path() / "stage2";
  write_text(stage / "quorvane", "new\n", true);
  write_text(stage / "evil.sh", "x\n", true);
  write_text(stage / "resources" / "sidecar" / "quorvane-sidecar", "new backend\n", true);
  struct Case {
    std::string name, tar_entries;  // empty: not an archive at all
  };
  const std::vector<Case> cases = {
      {"unexpected entry", "quorvane evil.sh"},
      {"no program", "resources"},
      {"not an archive", ""},
  };
  const auto before = f.installed();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path arch = f.tmp.path() / "odd.tar.gz";
    if (c.tar_entries.empty())
      write_text(arch, "not a gzip stream\n");
    else
      ASSERT_EQ(sh("tar -czf '" + arch.string() + "' -C '" + stage.string() + "' " + c.tar_entries), 0);
    // The archive is rewritten under the same name in each case, so it must be signed after it is
    // written.
    f.server->set({{"version", "0.5.54"},
                   {"url", f.server->base() + "/download/odd.tar.gz"},
                   {"signature", qv::base64_encode(sign(f.keys, arch))}},
                  {{"/download/odd.tar.gz", arch.string()}});
    auto u = check_for_update(f.endpoint(), "0.5.53");
    ASSERT_TRUE(u);
    fs::path work = download_update(*u, f.keys.pub_b64(), f.install);
    EXPECT_THROW(install_update(work, f.install), UpdateError);
    EXPECT_EQ(f.installed(), before);  // nothing swapped in, the work folder is gone
  }
}
