#include "core/storage_driver.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <system_error>

#include "cloud/rncryptor.hpp"
#include "core/files.hpp"
#include "core/json_io.hpp"
#include "core/logging.hpp"

namespace qv {

namespace {

log::Logger logger() { return log::get("quorvane.core.storage.driver"); }

std::atomic<uint64_t> g_loads{0};
std::atomic<uint64_t> g_writes{0};

fs::path with_suffix(const fs::path& p, const std::string& suffix) {
  fs::path out = p;
  out += suffix;
  return out;
}

// The document last loaded from or written to each store file, with the file's text and the cipher
// object that opened or sealed it.
struct Kept {
  std::string text;
  std::weak_ptr<const RNCryptor> cipher;
  ojson doc;
};
std::mutex g_kept_mu;
std::map<std::string, Kept> g_kept;

}  // namespace

void forget_loaded_stores() {
  std::map<std::string, Kept> dropped;
  {
    std::lock_guard<std::mutex> g(g_kept_mu);
    dropped.swap(g_kept);
  }
}

StoreStatistics store_statistics() {
  StoreStatistics s;
  s.loads = g_loads.load(std::memory_order_relaxed);
  s.writes = g_writes.load(std::memory_order_relaxed);
  return s;
}

void AtomicWriter::write(std::string_view data) { write_all(fd_, data); }

std::recursive_mutex& atomic_file_lock(const fs::path& target) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<std::recursive_mutex>> locks;
  std::string key = fs::absolute(target).lexically_normal().string();
  std::lock_guard<std::mutex> g(mu);
  auto& slot = locks[key];
  if (!slot) slot = std::make_unique<std::recursive_mutex>();
  return *slot;
}

void atomic_file(const fs::path& target, const std::function<void(AtomicWriter&)>& body, std::optional<fs::perms> mode,
                 bool keep_backup) {
  std::lock_guard<std::recursive_mutex> lock(atomic_file_lock(target));
  fs::path tmp = with_suffix(target, ".tmp");
  mode_t bits = mode ? mode_t(*mode) : 0666;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, bits);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open");
  try {
    if (mode) ::fchmod(fd, bits);  // a leftover temporary file keeps its old mode otherwise
    AtomicWriter w(fd);
    body(w);
    (void)::fsync(fd);
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    throw std::system_error(e, std::generic_category(), "close");
  }
  if (keep_backup) {
    struct stat st;
    if (::lstat(target.c_str(), &st) == 0) (void)::rename(target.c_str(), with_suffix(target, ".bak").c_str());
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    throw std::system_error(e, std::generic_category(), "rename");
  }
  if (mode) (void)::chmod(target.c_str(), bits);
  fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
}

void atomic_write(const fs::path& target, std::string_view data, std::optional<fs::perms> mode, bool keep_backup) {
  atomic_file(target, [&](AtomicWriter& w) { w.write(data); }, mode, keep_backup);
}

PersistentDict::PersistentDict(fs::path filename, char flag, fs::perms mode, std::shared_ptr<const RNCryptor> cipher)
    : filename_(std::move(filename)), flag_(flag), mode_(mode), cipher_(std::move(cipher)) {
  if (flag_ != 'n') load();
}

namespace {
std::optional<ojson> parse_document(std::string_view text) {
  auto v = parse_json(text);
  if (!v || !v->is_object()) return std::nullopt;
  return v;
}
}  // namespace

std::optional<ojson> PersistentDict::from_backup() const {
  if (!cipher_) return std::nullopt;
  auto text = read_file(with_suffix(filename_, ".bak"));
  if (!text || text->empty()) return std::nullopt;
  try {
    auto doc = parse_document(cipher_->decrypt(*text));
    if (!doc) return std::nullopt;
    logger()->warn("storage: arquivo principal ausente/corrompido — recuperado do .bak (geração anterior)");
    return doc;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// An unreadable store is moved aside under the first free name (storage.corrupt, then
// storage.corrupt.1, ...): an earlier preserved file may hold the only copy of unpushed changes.
void PersistentDict::preserve_corrupt() {
  for (int i = 0; i < 1000; ++i) {
    fs::path dest = with_suffix(filename_, i == 0 ? ".corrupt" : ".corrupt." + std::to_string(i));
    struct stat st;
    if (::lstat(dest.c_str(), &st) == 0) continue;
    if (::rename(filename_.c_str(), dest.c_str()) == 0) {
      logger()->error(
          "storage: ciphertext do cofre ILEGÍVEL — preservado em {}; carregando vazio (o pull reconstrói da nuvem). "
          "Dados offline não sincronizados podem precisar de recuperação manual.",
          dest.filename().string());
      return;
    }
    break;
  }
  logger()->error("storage: ciphertext do cofre ILEGÍVEL e a preservação em .corrupt falhou — NÃO sobrescrever sem "
                  "investigar.");
}

bool PersistentDict::load_kept(const std::string& text) {
  std::lock_guard<std::mutex> g(g_kept_mu);
  auto it = g_kept.find(filename_.string());
  if (it == g_kept.end() || it->second.text != text || it->second.cipher.lock() != cipher_) return false;
  doc_ = it->second.doc;
  return true;
}

void PersistentDict::keep(std::string text) const {
  ojson copy = doc_;
  std::lock_guard<std::mutex> g(g_kept_mu);
  g_kept.insert_or_assign(filename_.string(), Kept{std::move(text), cipher_, std::move(copy)});
}

void PersistentDict::load() {
  g_loads.fetch_add(1, std::memory_order_relaxed);
  auto text = read_file(filename_);
  if (!text) {
    if (auto bak = from_backup()) doc_ = std::move(*bak);
    return;
  }
  if (text->empty()) return;
  if (load_kept(*text)) return;
  if (!cipher_) {
    auto doc = parse_document(*text);
    if (!doc) throw StoreFormatError("File not in a supported format");
    doc_ = std::move(*doc);
    keep(std::move(*text));
    return;
  }
  std::string plain;
  bool opened = false;
  try {
    plain = cipher_->decrypt(*text);
    opened = true;
  } catch (const std::exception&) {
  }
  if (opened) {
    auto doc = parse_document(plain);
    if (!doc) throw StoreFormatError("Store text is not a JSON document");
    doc_ = std::move(*doc);
    keep(std::move(*text));
    return;
  }
  if (auto doc = parse_document(*text)) {  // a plain store from before encryption
    doc_ = std::move(*doc);
    return;
  }
  if (auto bak = from_backup()) {
    doc_ = std::move(*bak);
    return;
  }
  preserve_corrupt();
}

std::string PersistentDict::dump() const {
  std::string json = dump_compact(doc_);
  return cipher_ ? cipher_->encrypt(json) : json;
}

void PersistentDict::sync() {
  if (flag_ == 'r') return;
  std::string text = dump();
  atomic_write(filename_, text, mode_, true);
  g_writes.fetch_add(1, std::memory_order_relaxed);
  keep(std::move(text));
}

}  // namespace qv
