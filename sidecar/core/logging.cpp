/*
 * Builds named loggers that share one level and one list of destinations, both held in State under
 * its mutex. setup starts that list with standard error, and add_file later extends it and the
 * loggers already registered. get returns a registered logger or makes one from State. Each record
 * is laid out by LineFormatter before a destination writes it. setup comes first because it
 * replaces the list and empties the registry.
 */
#include "core/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <typeinfo>

#include <boost/core/demangle.hpp>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "core/files.hpp"

namespace qv::log {

namespace {

// Trace records share the DEBUG label, and a level outside the listed ones reads as INFO.
const char* level_name(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace:
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARNING";
    case spdlog::level::err: return "ERROR";
    case spdlog::level::critical: return "CRITICAL";
    default: return "INFO";
  }
}

// Formats "YYYY-MM-DD HH:MM:SS,mmm [LEVEL] name: message\n" in local time.
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& m, spdlog::memory_buf_t& dest) override {
    auto t = std::chrono::system_clock::to_time_t(m.time);
    // The remainder is the part within the second: 5123 ms since the epoch gives 123.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(m.time.time_since_epoch()).count() % 1000;
    std::tm tm{};
    localtime_r(&t, &tm);
    char head[64];
    int n = std::snprintf(head, sizeof head, "%04d-%02d-%02d %02d:%02d:%02d,%03d [", tm.tm_year + 1900,
                          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, int(ms));
    dest.append(head, head + n);
    const char* ln = level_name(m.level);
    dest.append(ln, ln + std::strlen(ln));
    dest.append(std::string_view("] "));
    dest.append(m.logger_name.begin(), m.logger_name.end());
    dest.append(std::string_view(": "));
    dest.append(m.payload.begin(), m.payload.end());
    dest.push_back('\n');
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

// The log file: opened with the first record, mode 0600, rotated before it would reach the limit.
class RotatingFile final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit RotatingFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~RotatingFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

 protected:
  // base_sink calls this with its mutex held, so fd_ and size_ need no lock of their own. When the
  // file cannot be opened the record is dropped, and the next one tries again.
  void sink_it_(const spdlog::details::log_msg& m) override {
    spdlog::memory_buf_t buf;
    formatter_->format(m, buf);
    if (fd_ < 0 && !open_file()) return;
    // Reaching the limit exactly also rotates: 2097000 bytes plus a line of 152 make 2097152. An
    // empty file is not rotated, so a record larger than the limit is still written.
    if (size_ + buf.size() >= FILE_MAX_BYTES && size_ > 0) {
      rotate();
      if (fd_ < 0 && !open_file()) return;
    }
    const char* p = buf.data();
    size_t left = buf.size();
    // write may take only part of the buffer, so the loop goes on with the rest. size_ grows by
    // what was really written.
    while (left) {
      ssize_t w = ::write(fd_, p, left);
      if (w <= 0) break;
      p += w;
      left -= size_t(w);
      size_ += size_t(w);
    }
  }
  // Nothing to do, since write hands the bytes to the system without a buffer here.
  void flush_() override {}

 private:
  bool open_file() {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd_ < 0) return false;
    ::fchmod(fd_, 0600);
    struct stat st{};
    // Counting what the file already holds makes the limit apply across restarts.
    size_ = ::fstat(fd_, &st) == 0 ? size_t(st.st_size) : 0;
    return true;
  }
  void rotate() {
    ::close(fd_);
    // Marks the file as closed, so sink_it_ opens a new one under the original name.
    fd_ = -1;
    auto gen = [&](int i) { return path_.string() + "." + std::to_string(i); };
    std::remove(gen(FILE_BACKUPS).c_str());
    // Goes from the oldest down, so that no backup is overwritten before it has moved: .2 becomes
    // .3, then .1 becomes .2. A backup that does not exist yet just fails to rename.
    for (int i = FILE_BACKUPS - 1; i >= 1; --i) std::rename(gen(i).c_str(), gen(i + 1).c_str());
    std::rename(path_.c_str(), gen(1).c_str());
    ::chmod(gen(1).c_str(), 0600);
  }
  std::filesystem::path path_;
  int fd_ = -1;
  size_t size_ = 0;
};

struct State {
  std::mutex mu;
  std::vector<spdlog::sink_ptr> sinks;
  spdlog::level::level_enum level = spdlog::level::info;
};

State& state() {
  // Made on first use, so it is ready even for a call during static initialisation.
  static State s;
  return s;
}

}  // namespace

// Case does not matter, and an empty or unknown name gives info. NOTSET gives trace, the lowest
// level, so that nothing is filtered out.
spdlog::level::level_enum level_from_name(std::string name) {
  for (auto& c : name) c = char(std::toupper((unsigned char)c));
  if (name == "DEBUG") return spdlog::level::debug;
  if (name == "INFO") return spdlog::level::info;
  if (name == "WARNING" || name == "WARN") return spdlog::level::warn;
  if (name == "ERROR") return spdlog::level::err;
  if (name == "CRITICAL" || name == "FATAL") return spdlog::level::critical;
  if (name == "NOTSET") return spdlog::level::trace;
  return spdlog::level::info;
}

void setup() {
  auto& s = state();
  std::lock_guard lk(s.mu);
  const char* env = std::getenv("QUORVANE_LOG_LEVEL");
  s.level = level_from_name(env ? env : "");
  auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  err->set_formatter(std::make_unique<LineFormatter>());
  s.sinks = {err};
  // A logger copies the destinations when it is made, so those registered earlier would keep the
  // old ones. get then builds new ones.
  spdlog::drop_all();
}

// Failures come back as text instead of an exception, so the caller can go on with standard error
// alone.
std::string add_file(const std::filesystem::path& dir) {
  try {
    ensure_dir(dir, std::filesystem::perms::owner_all);
    auto f = std::make_shared<RotatingFile>(dir / "sidecar.log");
    f->set_formatter(std::make_unique<LineFormatter>());
    auto& s = state();
    std::lock_guard lk(s.mu);
    s.sinks.push_back(f);
    spdlog::apply_all([&](Logger l) { l->sinks().push_back(f); });
    return "";
  } catch (const std::filesystem::filesystem_error&) {
    return "OSError";
  } catch (const std::system_error&) {
    return "OSError";
  } catch (const std::exception&) {
    return "Exception";
  }
}

std::string trace(const std::exception& e) { return boost::core::demangle(typeid(e).name()) + ": " + e.what(); }

Logger get(const std::string& name) {
  if (auto l = spdlog::get(name)) return l;
  auto& s = state();
  std::lock_guard lk(s.mu);
  // Another thread may have registered the name between the first lookup and the lock, and
  // register_logger throws on a name already taken.
  if (auto l = spdlog::get(name)) return l;
  auto l = std::make_shared<spdlog::logger>(name, s.sinks.begin(), s.sinks.end());
  l->set_level(s.level);
  // Trace is the lowest level, so each record written is also flushed at once.
  l->flush_on(spdlog::level::trace);
  spdlog::register_logger(l);
  return l;
}

void flush() {
  spdlog::apply_all([](Logger l) { l->flush(); });
}

}  // namespace qv::log
