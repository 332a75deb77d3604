// Logging: one line per record ("2026-12-17 10:00:00,123 [INFO] quorvane.term: text"), to standard
// error and, once set up, to the rotating file logs/sidecar.log of the app folder.
#pragma once
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace qv::log {

using Logger = std::shared_ptr<spdlog::logger>;

// setup: level from QUORVANE_LOG_LEVEL, records to standard error. Call once, first thing.
void setup();
// add_file: adds the rotating file under dir (created 0700). Returns the failure's kind name, or
// empty on success.
std::string add_file(const std::filesystem::path& dir);
// get: the named logger, sharing the program's destinations and level.
Logger get(const std::string& name);
// level_from_name: the level that a QUORVANE_LOG_LEVEL value selects.
spdlog::level::level_enum level_from_name(std::string name);
// Flush every destination.
void flush();
// trace: a failure as a log line shows it: its type's readable name, ": ", its text.
std::string trace(const std::exception& e);

// The file destination's limits: rotate before a record would bring the file to 2 MiB, keep 3.
constexpr size_t FILE_MAX_BYTES = 2 * 1024 * 1024;
constexpr int FILE_BACKUPS = 3;

}  // namespace qv::log
