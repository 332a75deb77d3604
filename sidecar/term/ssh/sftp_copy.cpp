#include "term/ssh/sftp_copy.hpp"

#include <algorithm>
#include <optional>
#include <system_error>
#include <vector>

#include "core/logging.hpp"
#include "core/random.hpp"
#include "term/ssh/sftp_paths.hpp"

namespace qv::term::sftp_copy {

namespace {

namespace paths = qv::term::sftp_paths;

void cancel_guard(const transfers::Transfer& t) {
  if (t.cancel) throw transfers::TransferCanceled();
}

// progress_from: the callback of one file: the cancel check, then the transfer's bytes so far.
SftpClient::Progress progress_from(transfers::Transfer& t, uint64_t base) {
  return [&t, base](uint64_t moved) {
    cancel_guard(t);
    t.sent_bytes = base + moved;
  };
}

uint64_t local_size(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// ---- downloads

struct RemoteFile {
  std::string remote, rel;
  uint64_t size;
};

struct RemoteTree {
  std::vector<RemoteFile> files;
  std::vector<std::string> folders;  // relative paths
  uint64_t total = 0;
};

// kept: whether a remote entry of a folder download becomes a local file or folder. Names are
// checked whole (a NUL inside one is refused, never cut at), links are never followed, and special
// files (devices, pipes, sockets) are never read: one has no end, another never answers.
bool kept(const SftpAttrs& e) {
  if (!paths::safe_name(e.name) || e.name.size() > LOCAL_NAME_MAX) return false;
  return e.is_dir() || !(e.is_link() || e.kind == SftpAttrs::Kind::Special);
}

// walk_remote: the files and folders under root; the entries kept() refuses are left out, counted
// in one warning (without names: they came from the server).
RemoteTree walk_remote(SftpClient& c, transfers::Transfer& t, const std::string& root) {
  RemoteTree tree;
  size_t skipped = 0;
  std::vector<std::pair<std::string, std::string>> stack{{"", root}};
  while (!stack.empty()) {
    cancel_guard(t);
    auto [rel_dir, remote_dir] = stack.back();
    stack.pop_back();
    for (const SftpAttrs& e : c.listdir(remote_dir)) {
      if (!kept(e)) {
        ++skipped;
        continue;
      }
      std::string remote = paths::posix_join(remote_dir, e.name);
      std::string rel = rel_dir.empty() ? e.name : rel_dir + "/" + e.name;
      if (e.is_dir()) {
        tree.folders.push_back(rel);
        stack.emplace_back(rel, remote);
      } else {
        uint64_t size = e.size.value_or(0);
        tree.files.push_back({remote, rel, size});
        tree.total += size;
      }
    }
  }
  if (skipped > 0)
    log::get("quorvane.sftp")->warn("Download de pasta {}: {} entradas ignoradas (nome inseguro, link ou arquivo especial)",
                                    t.transfer_id, skipped);
  return tree;
}

// get_one: the remote file into local; on any failure the local file goes.
void get_one(SftpClient& c, const std::string& remote, const fs::path& local, const SftpClient::Progress& progress) {
  try {
    c.get(remote, local.string(), progress);
  } catch (...) {
    std::error_code ec;
    fs::remove(local, ec);
    throw;
  }
}

// local_name: a name the server gave, checked before it becomes part of a local path.
std::string local_name(const std::string& remote) {
  std::string name = paths::last_component(remote);
  if (!paths::safe_name(name) || name.size() > LOCAL_NAME_MAX) throw paths::PathEscape();
  return name;
}

void download_folder(SftpClient& c, transfers::Transfer& t, const std::string& remote, const fs::path& local_dir) {
  t.is_dir = true;
  RemoteTree tree = walk_remote(c, t, remote);
  t.total_bytes = tree.total;
  fs::path root = paths::reserve_dir(local_dir / local_name(remote));
  std::error_code ec;
  root = fs::canonical(root, ec);
  if (ec) throw paths::LocalIoError();
  auto local_of = [&root](const std::string& rel) {
    fs::path p = root;
    for (size_t start = 0;;) {
      size_t slash = rel.find('/', start);
      p /= rel.substr(start, slash - start);
      if (slash == std::string::npos) return p;
      start = slash + 1;
    }
  };
  for (const auto& rel : tree.folders) {
    fs::path p = local_of(rel);
    paths::ensure_within(root, p);
    fs::create_directories(p);
  }
  uint64_t base = 0;
  for (const auto& f : tree.files) {
    cancel_guard(t);
    fs::path p = local_of(f.rel);
    paths::ensure_within(root, p);
    fs::create_directories(p.parent_path());
    get_one(c, f.remote, p, progress_from(t, base));
    base += f.size;
    t.sent_bytes = base;
  }
}

// ---- uploads

// mkdir_quiet: a refusal by the server (the folder exists, say) is fine; a lost connection is not.
void mkdir_quiet(SftpClient& c, const std::string& path) {
  try {
    c.mkdir(path);
  } catch (const SftpError& e) {
    if (e.status < 0) throw;
  }
}

std::optional<SftpAttrs> lstat_if_any(SftpClient& c, const std::string& path) {
  try {
    return c.lstat(path);
  } catch (const SftpError& e) {
    if (e.err_no == ENOENT) return std::nullopt;
    throw;
  }
}

// beside: a fresh hidden name in the folder of path.
std::string beside(const std::string& path, const char* tag) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  return dir + ".qv-" + tag + "-" + hex_token(8);
}

// put_one: writes local to a temporary name beside remote, then puts it in remote's place (in one
// step when the server offers it). A file already at remote must be writable for us, keeps its
// permission bits, and stays as it was until the new content is complete.
void put_one(SftpClient& c, const fs::path& local, const std::string& remote, const SftpClient::Progress& progress) {
  std::optional<SftpAttrs> before = lstat_if_any(c, remote);
  if (before && before->is_dir()) throw std::system_error(EISDIR, std::generic_category());
  if (before) c.check_writable(remote);
  std::string temp = beside(remote, "upload");
  try {
    c.put(local.string(), temp, progress);
    if (before && before->permissions) c.chmod(temp, *before->permissions & 07777);
    if (!before) {
      c.rename(temp, remote);
      return;
    }
    if (c.replace(temp, remote)) return;
    // A plain SFTP rename never replaces a file: the old one steps aside until the new one is in.
    std::string aside = beside(remote, "replaced");
    c.rename(remote, aside);
    try {
      c.rename(temp, remote);
    } catch (...) {
      try {
        c.rename(aside, remote);
      } catch (...) {
      }
      throw;
    }
    try {
      c.unlink(aside);
    } catch (const SftpError&) {
    }
  } catch (...) {
    try {
      c.unlink(temp);
    } catch (...) {
    }
    throw;
  }
}

struct LocalFolder {
  std::vector<fs::path> folders, files;
};

// list_local: a folder's subfolders in the file system's order (links to folders left out) and its
// files sorted by name (links to files included).
LocalFolder list_local(const fs::path& dir) {
  LocalFolder out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::error_code ec;
    bool link = e.is_symlink(ec);
    bool folder = e.is_directory(ec);
    if (folder && !link) out.folders.push_back(e.path());
    else if (!folder) out.files.push_back(e.path());
  }
  std::sort(out.files.begin(), out.files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  return out;
}

uint64_t local_tree_size(const fs::path& dir) {
  uint64_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code kind;
    if (!it->is_directory(kind)) total += local_size(it->path());
  }
  return total;
}

void upload_folder(SftpClient& c, transfers::Transfer& t, const fs::path& local, const std::string& root,
                   const std::string& rel, uint64_t& sent) {
  std::string remote_dir = rel.empty() ? root : root + "/" + rel;
  mkdir_quiet(c, remote_dir);
  LocalFolder here = list_local(local);
  for (const auto& f : here.files) {
    cancel_guard(t);
    std::string name = f.filename().string();
    put_one(c, f, remote_dir + "/" + name, progress_from(t, sent));
    sent += local_size(f);
    t.sent_bytes = sent;
  }
  for (const auto& d : here.folders) {
    std::string name = d.filename().string();
    upload_folder(c, t, d, root, rel.empty() ? name : rel + "/" + name, sent);
  }
}

}  // namespace

std::string download(SftpClient& c, transfers::Transfer& t, const std::string& remote, const fs::path& local_dir) {
  SftpAttrs a = c.stat(remote);
  if (a.is_dir()) {
    download_folder(c, t, remote, local_dir);
    return "";
  }
  // Refused before the open, which for a pipe would wait for a writer; get() checks the open
  // handle again.
  if (!a.is_regular()) throw SftpError(-1, "not a regular file");
  t.total_bytes = a.size.value_or(0);
  fs::path dest = paths::reserve_file(local_dir / local_name(remote));
  get_one(c, remote, dest, progress_from(t, 0));
  return dest.string();
}

std::string upload(SftpClient& c, transfers::Transfer& t, const fs::path& local, const std::string& remote_dir) {
  std::string name = paths::last_component(local.string());
  std::string target = paths::without_trailing_slashes(remote_dir) + "/" + name;
  if (fs::is_directory(local)) {
    t.is_dir = true;
    t.total_bytes = local_tree_size(local);
    uint64_t sent = 0;
    upload_folder(c, t, local, target, "", sent);
    return "";
  }
  t.total_bytes = local_size(local);
  put_one(c, local, target, progress_from(t, 0));
  return target;
}

}  // namespace qv::term::sftp_copy
