// Test helper shared by the sync's tests: what the sync logger writes while a LogTap lives.
#pragma once
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <memory>
#include <string>

#include "core/logging.hpp"

namespace qv::testing {

struct LogTap {
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  log::Logger logger = log::get("quorvane.sync");
  LogTap() { logger->sinks().push_back(sink); }
  ~LogTap() { std::erase(logger->sinks(), sink); }
  std::string text() const {
    std::string out;
    for (auto& line : sink->last_formatted()) out += line;
    return out;
  }
};

}  // namespace qv::testing
