/*
 * Finds, fetches and installs a newer build of the program. check_for_update sends one request and
 * lets parse_update_reply decide whether there is an offer; download_update stores the archive in
 * a fresh folder inside the install folder and verifies it; install_update unpacks it there and
 * renames the result into place. That order is needed, since install_update checks no signature
 * itself and relies on the folder download_update returned. The two share only that folder and the
 * archive's fixed name.
 */
#include "updater.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include "core/http_client.hpp"
#include "core/random.hpp"
#include "core/spawn.hpp"
#include "minisign.hpp"

namespace qvshell {
namespace fs = std::filesystem;

namespace {

constexpr const char* kArchive = "update.tar.gz";
// kMaxDownload: the program's archive is some tens of megabytes; 1 GiB bounds what a broken or
// hostile server can make us write to the install folder's disk.
constexpr std::size_t kMaxDownload = std::size_t(1) << 30;
// kMaxCheckReply: the update check's reply is one small JSON object (version, notes, URL,
// signature); release notes of 8 MiB are far beyond any real one.
constexpr std::size_t kMaxCheckReply = std::size_t(8) << 20;
constexpr std::chrono::seconds kConnectTimeout{30};
constexpr std::chrono::seconds kCheckDeadline{60};
// With the 1 GiB cap, 1800 seconds means an archive of full size needs about 0.6 MB/s on average
// to finish.
constexpr std::chrono::seconds kDownloadDeadline{1800};

struct Semver {
  long major = 0, minor = 0, patch = 0;
  std::string pre;
};

std::optional<Semver> parse_semver(std::string v) {
  if (!v.empty() && (v[0] == 'v' || v[0] == 'V')) v.erase(0, 1);
  auto plus = v.find('+');
  if (plus != std::string::npos) v.erase(plus);
  Semver s;
  auto dash = v.find('-');
  if (dash != std::string::npos) {
    s.pre = v.substr(dash + 1);
    if (s.pre.empty()) return std::nullopt;
    v.erase(dash);
  }
  long* parts[3] = {&s.major, &s.minor, &s.patch};
  size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    size_t end = i < 2 ? v.find('.', pos) : v.size();
    // At most nine digits keeps the value below 2^31, so stol cannot overflow even where long has
    // 32 bits.
    if (end == std::string::npos || end == pos || end - pos > 9) return std::nullopt;
    for (size_t k = pos; k < end; ++k)
      if (v[k] < '0' || v[k] > '9') return std::nullopt;
    *parts[i] = std::stol(v.substr(pos, end - pos));
    pos = end + 1;
  }
  return s;
}

// get_request: a GET of url through the backend's HTTP client, redirects followed (http and https only).
qv::http::Request get_request(const std::string& url, std::chrono::seconds deadline, std::size_t cap) {
  qv::http::Request r;
  r.url = url;
  r.follow_redirects = true;
  r.connect_timeout = kConnectTimeout;
  r.deadline = deadline;
  r.max_reply = cap;
  r.user_agent = "quorvane-updater";
  return r;
}

// Absent and null count the same: an error when required, otherwise an empty string. A value of
// another type throws even for an optional member.
std::string str_member(const qv::ojson& o, const char* name, bool required) {
  auto it = o.find(name);
  if (it == o.end() || it->is_null()) {
    if (required) throw UpdateError(std::string("the update has no ") + name);
    return {};
  }
  if (!it->is_string()) throw UpdateError(std::string("the update's ") + name + " is not text");
  return it->get<std::string>();
}

// Takes the error_code overload because it runs in WorkDir's destructor, possibly while an
// UpdateError is unwinding, where a second exception would end the process.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// WorkDir: removes the update's work folder when it goes out of scope, unless kept.
struct WorkDir {
  fs::path path;
  bool keep = false;
  ~WorkDir() {
    if (!keep) remove_quietly(path);
  }
};

}  // namespace

std::string update_url(const std::string& endpoint, const std::string& target, const std::string& arch,
                       const std::string& current_version) {
  std::string out = endpoint;
  for (auto [k, v] : {std::pair<std::string, std::string>{"{{target}}", target},
                      {"{{arch}}", arch},
                      {"{{current_version}}", current_version}}) {
    for (size_t p; (p = out.find(k)) != std::string::npos;) out.replace(p, k.size(), v);
  }
  return out;
}

std::string update_target() { return "linux"; }

std::string update_arch() {
  struct utsname u {};
  if (uname(&u) != 0) return "unknown";
  std::string m = u.machine;
  if (m == "arm64") return "aarch64";
  // Folds the 32-bit x86 names into one, so an i586 machine also asks for i686.
  if (m == "i686" || m == "i586" || m == "i386") return "i686";
  return m;
}

bool version_newer(const std::string& a, const std::string& b) {
  auto va = parse_semver(a);
  if (!va) throw UpdateError("invalid version: " + a);
  auto vb = parse_semver(b);
  // An unreadable current version counts as older, so an update can still be offered; an
  // unreadable offered version throws above.
  if (!vb) return true;
  if (va->major != vb->major) return va->major > vb->major;
  if (va->minor != vb->minor) return va->minor > vb->minor;
  if (va->patch != vb->patch) return va->patch > vb->patch;
  if (va->pre.empty() != vb->pre.empty()) return va->pre.empty();  // a release is newer than its pre-release
  return va->pre > vb->pre;
}

std::optional<UpdateInfo> parse_update_reply(long status, const std::string& body, const std::string& current) {
  if (status == 204) return std::nullopt;
  if (status != 200) throw UpdateError("the update server answered HTTP " + std::to_string(status));
  auto j = qv::parse_json(body);
  if (!j || !j->is_object()) throw UpdateError("the update server's reply is not a JSON object");
  UpdateInfo u;
  u.version = str_member(*j, "version", true);
  u.notes = str_member(*j, "notes", false);
  u.pub_date = str_member(*j, "pub_date", false);
  u.url = str_member(*j, "url", true);
  u.signature = str_member(*j, "signature", true);
  u.raw = *j;
  if (u.url.rfind("https://", 0) != 0 && u.url.rfind("http://", 0) != 0)
    throw UpdateError("the update's url is not an http(s) URL");
  // Compared last, so a malformed offer throws even when its version is not newer.
  if (!version_newer(u.version, current)) return std::nullopt;
  return u;
}

std::optional<UpdateInfo> check_for_update(const std::string& endpoint, const std::string& current) {
  const std::string url = update_url(endpoint, update_target(), update_arch(), current);
  qv::http::Reply reply;
  try {
    reply = qv::http::perform(get_request(url, kCheckDeadline, kMaxCheckReply));
  } catch (const qv::http::Failure& f) {
    throw UpdateError(std::string("update check failed: ") + f.what());
  }
  return parse_update_reply(reply.status, reply.body, current);
}

fs::path download_update(const UpdateInfo& u, const std::string& pubkey_b64, const fs::path& install_dir) {
  std::string pubkey_text, sig_text;
  // The configured key is Base64 around the whole key file, whose second line is Base64 again.
  // Only the outer layer is undone here; verify_minisign undoes the inner one. The signature is
  // wrapped the same way.
  if (pubkey_b64.empty() || !qv::base64_decode(pubkey_b64, pubkey_text))
    throw UpdateError("no valid update public key is configured");
  if (!qv::base64_decode(u.signature, sig_text)) throw UpdateError("the update's signature is not Base64");

  // The folder lies inside install_dir so that the later renames stay on one file system, as
  // rename cannot cross to another. mkdtemp replaces the X's in tmpl itself and makes the folder
  // accessible to its owner only.
  std::string tmpl = (install_dir / ".quorvane-update-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw UpdateError("cannot create the download folder");
  WorkDir work{tmpl};  // removed on every failure below
  const fs::path archive = work.path / kArchive;

  FILE* f = std::fopen(archive.c_str(), "wb");
  if (!f) throw UpdateError("cannot create the download file");
  std::string failure;
  bool written = true;
  auto req = get_request(u.url, kDownloadDeadline, kMaxDownload);
  req.sink = [&](std::string_view piece) {
    written = std::fwrite(piece.data(), 1, piece.size(), f) == piece.size();
    return written;
  };
  try {
    auto reply = qv::http::perform(req);
    // The status is looked at after the transfer, so an error page may already be in the archive
    // file; the throw below removes it with the folder.
    if (reply.status >= 400) failure = "HTTP " + std::to_string(reply.status);
  } catch (const qv::http::Failure& e) {
    failure = e.what();
  }
  bool write_ok = written && std::fflush(f) == 0 && ::fsync(fileno(f)) == 0;
  // fclose stands first so that the file is closed even when an earlier write failed, and its own
  // result counts because closing can report a late write error.
  write_ok = (std::fclose(f) == 0) && write_ok;
  if (failure.empty() && !write_ok) failure = "write error";
  if (!failure.empty()) throw UpdateError("download failed: " + failure);
  auto v = verify_minisign(archive, sig_text, pubkey_text);
  if (!v.ok) throw UpdateError("the update's signature was refused: " + v.error);
  // Reached only after verification; from here the caller owns the folder and hands it to
  // install_update.
  work.keep = true;
  return work.path;
}

namespace {

// exchange: swaps two paths in one step where the file system allows it.
bool exchange(const fs::path& a, const fs::path& b) {
  // Both paths must exist. The old entry survives under the other name, which lets install_update
  // swap it back.
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

// A rename changes the directory, not the file, so the directory itself is synced to make it last
// through a power loss. This is best effort: a folder that cannot be opened is skipped.
void sync_dir(const fs::path& d) {
  int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

void install_update(const fs::path& work_dir, const fs::path& install_dir) {
  // keep stays false, so the folder goes on success too, along with the old resources that an
  // exchange left in it.
  const WorkDir work{work_dir};  // removed whatever happens below
  const fs::path unpacked = work_dir / "new";
  std::error_code ec;
  fs::create_directory(unpacked, ec);
  if (ec) throw UpdateError("cannot create the unpack folder");
  qv::RunResult r;
  try {
    // --no-same-owner gives the files to the user running the update, even root, instead of the
    // owner recorded in the archive. --no-overwrite-dir keeps the metadata of existing folders
    // such as the unpack folder.
    r = qv::run_capture({"tar", "-xzf", (work_dir / kArchive).string(), "-C", unpacked.string(), "--no-same-owner",
                         "--no-overwrite-dir"},
                        300000);
  } catch (const std::exception& e) {
    throw UpdateError(std::string("cannot unpack the update: ") + e.what());
  }
  if (r.status != 0 || r.timed_out) throw UpdateError("cannot unpack the update");
  // The archive holds the program and, optionally, its resources folder; nothing else.
  bool has_program = false;
  for (const auto& e : fs::directory_iterator(unpacked, ec)) {
    const std::string name = e.path().filename().string();
    // is_regular_file follows links, so a symlink needs its own test to be refused.
    if (name == "quorvane" && e.is_regular_file() && !e.is_symlink())
      has_program = true;
    else if (!(name == "resources" && e.is_directory() && !e.is_symlink()))
      throw UpdateError("unexpected entry in the update: " + name);
  }
  if (ec || !has_program) throw UpdateError("the update holds no program");
  fs::permissions(unpacked / "quorvane", fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::add, ec);
  sync_dir(unpacked);

  const fs::path new_res = unpacked / "resources", cur_res = install_dir / "resources";
  bool res_swapped = false;
  // Resources go in first and the program last, so a failed resources step leaves the installed
  // program untouched.
  if (fs::exists(new_res)) {
    if (fs::exists(cur_res)) {
      if (!exchange(new_res, cur_res)) throw UpdateError("cannot swap the resources folder in");
    } else if (::rename(new_res.c_str(), cur_res.c_str()) != 0) {
      throw UpdateError("cannot move the resources folder in");
    }
    res_swapped = true;
  }
  // rename replaces the old program in one step, and a process still running it keeps its open
  // copy.
  if (::rename((unpacked / "quorvane").c_str(), (install_dir / "quorvane").c_str()) != 0) {
    // new_res still exists only after an exchange, when it holds the old folder; after a plain
    // move there is nothing to swap back.
    if (res_swapped && fs::exists(new_res)) exchange(new_res, cur_res);  // put the old resources back
    throw UpdateError("cannot move the program in");
  }
  sync_dir(install_dir);
}

}  // namespace qvshell
