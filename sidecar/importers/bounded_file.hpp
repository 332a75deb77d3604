// Reading a file whose path comes from outside (the page, or a session of an imported file): only a
// regular file, only up to a size limit, and without blocking on a FIFO or a device that appears
// under the path between a check and the read (the checks are made on the opened descriptor).
#pragma once
#include <cstddef>
#include <string>

namespace qv::importers {

struct BoundedRead {
  enum Outcome { Ok, NotRegular, TooLarge, IoError } outcome = IoError;
  std::string data;  // the file's bytes when Ok
};

// read_bounded: the file at path (a leading "~" is the home folder). NotRegular for a missing path,
// a folder, a device or a FIFO; TooLarge for a file above limit bytes; IoError for any other failure
// of opening or reading. Never throws for a property of the file.
BoundedRead read_bounded(const std::string& path, size_t limit);

}  // namespace qv::importers
