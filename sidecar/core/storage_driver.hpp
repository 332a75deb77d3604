// The store file and the one atomic, durable way to replace a file.
//
// API summary:
//   atomic_file(path, [&](AtomicWriter& f) { f.write(bytes); }, mode, keep_backup)
//       writes path + ".tmp" (created with mode, or the default mode when none), flushes and fsyncs
//       it, optionally moves the previous file to path + ".bak", renames the temporary file over
//       path, sets mode and fsyncs the folder. An exception in the body (or a failed write) removes
//       the temporary file and leaves path and its backup untouched. Writers of one path are
//       serialised by a process-wide per-path lock (recursive: a caller may hold it around a
//       read-change-write, see atomic_file_lock). Never on the event loop (refuse_on_loop).
//   atomic_write(path, data, mode, keep_backup)     the same with the whole content at once
//   atomic_file_lock(path)                          the per-path lock (std::recursive_mutex)
//   PersistentDict d(filename, flag = 'c', mode = 0600, cipher = nullptr)
//       loads the whole store document (sealed, plain, `.bak`, preserved as corrupt, empty). The
//       process keeps per file the document of its last load or write, with the file's text and
//       the cipher object: when the file holds byte for byte that text and the cipher is the same
//       object, the load takes the kept document (and its list indexes) over instead of opening and
//       parsing the text again, so a change by anyone else is always read. A taken document is
//       handed back when d ends, only if it still is exactly the text of d's last load or write (no
//       change through contents() since then); otherwise the next load reads the file afresh.
//       d.contents() is the in-memory document for change: it marks the document changed until the
//       next sync, and references taken from it are not used to change it after that sync.
//       d.document() reads it without marking it. d.indexes() are the per-list id indexes of the
//       document (kept with it; see ApplicationStorage).
//       d.sync() / d.close() write it whole as compact ASCII JSON (sealed when a cipher is set; the
//       previous file kept as `.bak`); flag 'r' never writes, 'n' starts empty.
//       A plain file that is not JSON without a cipher: StoreFormatError "File not in a supported
//       format". A sealed file that opens to non-JSON: StoreFormatError.
//   store_statistics() -> how many store documents this process has loaded (and how many of those
//                         loads took a kept document over) and written
//   forget_loaded_stores()  drops every kept document, and keeps a document taken before from being
//                           handed back (sign-out: the opened vault stays in memory no longer than the
//                           session that opened it)
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/exceptions.hpp"
#include "core/file_cipher.hpp"
#include "core/list_index.hpp"

namespace qv {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

class AtomicWriter {
 public:
  explicit AtomicWriter(int fd) : fd_(fd) {}
  void write(std::string_view data);

 private:
  int fd_;
};

std::recursive_mutex& atomic_file_lock(const fs::path& target);

void atomic_file(const fs::path& target, const std::function<void(AtomicWriter&)>& body,
                 std::optional<fs::perms> mode = std::nullopt, bool keep_backup = false);
void atomic_write(const fs::path& target, std::string_view data, std::optional<fs::perms> mode = std::nullopt,
                  bool keep_backup = false);

class StoreFormatError : public QuorvaneException {
 public:
  using QuorvaneException::QuorvaneException;
};

// StoreStatistics: process-wide counts of PersistentDict loads (each open of a file, whatever it
// held), of those that took a kept document over, and of writes (each sync that wrote the file),
// since the process started.
struct StoreStatistics {
  uint64_t loads = 0;
  uint64_t kept_loads = 0;
  uint64_t writes = 0;
};
StoreStatistics store_statistics();

void forget_loaded_stores();

class PersistentDict {
 public:
  PersistentDict(fs::path filename, char flag = 'c', fs::perms mode = fs::perms::owner_read | fs::perms::owner_write,
                 std::shared_ptr<const FileCipher> cipher = nullptr);
  ~PersistentDict();
  PersistentDict(const PersistentDict&) = delete;
  PersistentDict& operator=(const PersistentDict&) = delete;

  ojson& contents() {
    basis_.reset();
    return doc_;
  }
  const ojson& document() const { return doc_; }
  std::map<std::string, ListIndex>& indexes() { return indexes_; }
  const fs::path& filename() const { return filename_; }
  const std::shared_ptr<const FileCipher>& cipher() const { return cipher_; }

  void sync();
  void close() { sync(); }

 private:
  void load();
  bool take_kept();
  void hand_back() noexcept;
  std::optional<ojson> from_backup() const;
  void preserve_corrupt();

  fs::path filename_;
  char flag_;
  fs::perms mode_;
  std::shared_ptr<const FileCipher> cipher_;
  ojson doc_ = ojson::object();
  std::map<std::string, ListIndex> indexes_;
  std::string json_;  // the serialised document of the last sync (its capacity serves the next)
  // The file text doc_ is exactly, while unchanged since the load or write it came from.
  std::optional<std::string> basis_;
  // When basis_ was read or written (process-wide order), and the forget count at the load.
  uint64_t generation_ = 0;
  uint64_t forgets_ = 0;
};

}  // namespace qv
