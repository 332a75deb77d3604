// A folder listing of 10,000 entries over SFTP: sftp.list through the real backend beside OpenSSH's
// `sftp` client (`ls -l` in batch mode) on the same loopback sshd, in the same run. OpenSSH's figure
// is given whole and less its sign-in (a batch that only asks `pwd`), since the backend lists over a
// connection that is already open. The backend's first listing also opens its SFTP client.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <vector>

#include "core/spawn.hpp"
#include "harness/signed_in.hpp"
#include "harness/sshd.hpp"

using namespace qvtest;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int ENTRIES = 10000;
constexpr int ROUNDS = 7;

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

ojson ok(Control& ctl, const std::string& m, const ojson& p) {
  auto r = ctl.call(m, p);
  if (!r.contains("result")) throw std::runtime_error(m + ": " + r.dump());
  return r["result"];
}

void hand_to_test_user(const fs::path& p) {
  struct passwd* pw = ::getpwnam(ssh_test_user().name.c_str());
  if (!pw || ::lchown(p.c_str(), pw->pw_uid, pw->pw_gid) != 0) throw std::runtime_error("chown failed");
}

// openssh_sftp: one batch command through OpenSSH's sftp client; the seconds it took.
double openssh_sftp(const Sshd& d, const fs::path& key, const fs::path& dir, const std::string& command) {
  fs::path batch = dir / "batch";
  std::ofstream(batch) << command << "\n";
  auto t0 = Clock::now();
  auto r = qv::run_capture({"sftp", "-q", "-b", batch.string(), "-i", key.string(), "-P", std::to_string(d.port()),
                            "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                            "BatchMode=yes", d.user() + "@127.0.0.1"},
                           600000);
  double s = secs(Clock::now() - t0);
  if (r.status != 0) throw std::runtime_error("OpenSSH sftp failed: " + r.err);
  return s;
}

}  // namespace

int main() {
  try {
    SignedIn si;
    Control& ctl = *si.ctl;
    Sshd d;
    TempDir tmp("qvbench-sftp-list-");
    make_key(tmp.path(), "id", "ed25519");
    d.authorize_key(read_text(tmp.path() / "id.pub"));
    fs::path key = tmp.path() / "id";
    fs::permissions(tmp.path(), fs::perms(0755));
    fs::path folder = tmp.path() / "many";
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms(0755));
    for (int i = 0; i < ENTRIES; ++i) std::ofstream(folder / ("entry-" + std::to_string(i) + ".txt")) << i;
    hand_to_test_user(folder);

    ojson host = ok(ctl, "vault.create_host", {{"label", "bench"}, {"address", "127.0.0.1"}, {"port", d.port()},
                                               {"identity", {{"username", d.user()}, {"password", d.password()}}}});
    auto opened = ok(ctl, "term.open", {{"host_id", host["id"]}, {"accept_host_key", true}});
    std::string session = opened["session_id"].get<std::string>();

    std::vector<double> ours;
    double first = 0;
    for (int i = 0; i <= ROUNDS; ++i) {
      auto t0 = Clock::now();
      ojson r = ok(ctl, "sftp.list", {{"session_id", session}, {"path", folder.string()}});
      double s = secs(Clock::now() - t0);
      if (r["entries"].size() != size_t(ENTRIES)) throw std::runtime_error("wrong entry count");
      if (i == 0) first = s;
      else ours.push_back(s);
    }
    std::vector<double> theirs, signin;
    for (int i = 0; i < ROUNDS; ++i) {
      theirs.push_back(openssh_sftp(d, key, tmp.path(), "ls -l " + folder.string()));
      signin.push_back(openssh_sftp(d, key, tmp.path(), "pwd"));
    }
    double t = median(theirs), s = median(signin);
    std::printf("SFTP listing of a folder of %d entries over a loopback sshd (median of %d)\n", ENTRIES, ROUNDS);
    std::printf("backend sftp.list:        %.1f ms (first listing, opening the client: %.1f ms)\n",
                median(ours) * 1000, first * 1000);
    std::printf("OpenSSH sftp ls -l:       %.1f ms whole, %.1f ms less its sign-in (%.1f ms)\n", t * 1000,
                (t - s) * 1000, s * 1000);
    ok(ctl, "term.close", {{"session_id", session}});
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_sftp_list: %s\n", e.what());
    return 1;
  }
}
