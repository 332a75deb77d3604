#include "core/storage_driver.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>

#include "core/files.hpp"
#include "core/json_io.hpp"
#include "core/logging.hpp"
#include "core/loop_check.hpp"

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

// Per store file, the document of the last load or write that ended unchanged, with the file's text,
// the cipher object that opened or sealed it and the document's list indexes. A load takes the entry
// over (it leaves the map); the loader hands it back when done.
struct Kept {
  std::string text;
  std::weak_ptr<const FileCipher> cipher;
  ojson doc;
  std::map<std::string, ListIndex> indexes;
  std::string json;  // the buffer the document was last serialised into, kept for its capacity
  uint64_t generation = 0;
};

// same_bytes: whether the file at `path` holds exactly `text` (read in blocks, nothing allocated).
bool same_bytes(const fs::path& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool same = ::fstat(fd, &st) == 0 && uint64_t(st.st_size) == text.size();
  char buf[65536];
  size_t at = 0;
  while (same) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      same = n == 0 && at == text.size();
      break;
    }
    same = at + size_t(n) <= text.size() && std::memcmp(buf, text.data() + at, size_t(n)) == 0;
    at += size_t(n);
  }
  ::close(fd);
  return same;
}
std::mutex g_kept_mu;
std::map<std::string, Kept> g_kept;
uint64_t g_generation = 0;  // under g_kept_mu
uint64_t g_forgets = 0;     // under g_kept_mu
std::atomic<uint64_t> g_kept_loads{0};

uint64_t next_generation() {
  std::lock_guard<std::mutex> g(g_kept_mu);
  return ++g_generation;
}

}  // namespace

void forget_loaded_stores() {
  std::map<std::string, Kept> dropped;
  {
    std::lock_guard<std::mutex> g(g_kept_mu);
    dropped.swap(g_kept);
    ++g_forgets;
  }
}

StoreStatistics store_statistics() {
  StoreStatistics s;
  s.loads = g_loads.load(std::memory_order_relaxed);
  s.kept_loads = g_kept_loads.load(std::memory_order_relaxed);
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
  refuse_on_loop("atomic_file");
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

PersistentDict::PersistentDict(fs::path filename, char flag, fs::perms mode, std::shared_ptr<const FileCipher> cipher)
    : filename_(std::move(filename)), flag_(flag), mode_(mode), cipher_(std::move(cipher)) {
  {
    std::lock_guard<std::mutex> g(g_kept_mu);
    generation_ = ++g_generation;
    forgets_ = g_forgets;
  }
  if (flag_ != 'n') load();
}

PersistentDict::~PersistentDict() { hand_back(); }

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

// The kept entry leaves the map before the comparison: a file that no longer holds its text makes
// it useless, and a concurrent load meanwhile reads the file itself.
bool PersistentDict::take_kept() {
  std::map<std::string, Kept> taken;
  {
    std::lock_guard<std::mutex> g(g_kept_mu);
    auto it = g_kept.find(filename_.string());
    if (it == g_kept.end() || it->second.cipher.lock() != cipher_) return false;
    taken.insert(g_kept.extract(it));
  }
  Kept& k = taken.begin()->second;
  if (k.text.empty() || !same_bytes(filename_, k.text)) return false;
  doc_ = std::move(k.doc);
  indexes_ = std::move(k.indexes);
  json_ = std::move(k.json);
  basis_ = std::move(k.text);
  return true;
}

// The document goes back only while it still is its basis text, and not over an entry whose text
// was read or written after that basis; a replaced entry is freed outside the lock.
void PersistentDict::hand_back() noexcept {
  if (!basis_) return;
  std::map<std::string, Kept> replaced;
  try {
    std::lock_guard<std::mutex> g(g_kept_mu);
    if (forgets_ != g_forgets) return;
    auto it = g_kept.find(filename_.string());
    if (it != g_kept.end()) {
      if (it->second.generation > generation_) return;
      replaced.insert(g_kept.extract(it));
    }
    g_kept.emplace(filename_.string(),
                   Kept{std::move(*basis_), cipher_, std::move(doc_), std::move(indexes_), std::move(json_), generation_});
  } catch (const std::exception&) {
    // Nothing kept: the next load reads the file.
  }
}

void PersistentDict::load() {
  g_loads.fetch_add(1, std::memory_order_relaxed);
  if (take_kept()) {
    g_kept_loads.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  auto text = read_file(filename_);
  if (!text) {
    if (auto bak = from_backup()) doc_ = std::move(*bak);
    return;
  }
  if (text->empty()) return;
  if (!cipher_) {
    auto doc = parse_document(*text);
    if (!doc) throw StoreFormatError("File not in a supported format");
    doc_ = std::move(*doc);
    basis_ = std::move(*text);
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
    basis_ = std::move(*text);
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

void PersistentDict::sync() {
  if (flag_ == 'r') return;
  basis_.reset();
  dump_compact_into(json_, doc_);
  std::string text = cipher_ ? cipher_->encrypt(json_) : json_;
  atomic_write(filename_, text, mode_, true);
  g_writes.fetch_add(1, std::memory_order_relaxed);
  generation_ = next_generation();
  basis_ = std::move(text);
}

}  // namespace qv
