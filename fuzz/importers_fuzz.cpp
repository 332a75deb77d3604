// The import readers (OpenSSH configuration, PuTTY sessions, MobaXterm bookmarks, Termius export),
// the first byte choosing the reader and the rest its text: a reader never fails, yields at most
// MAX_DRAFTS drafts with ports in range, never shows a password, and, for a text that is valid
// UTF-8, gives drafts and warnings that the page's JSON can carry.
#include <array>

#include "core/json_io.hpp"
#include "core/pyrules.hpp"
#include "fuzz_common.hpp"
#include "importers/mobaxterm.hpp"
#include "importers/openssh.hpp"
#include "importers/putty.hpp"
#include "importers/termius.hpp"

namespace {

constexpr std::array<qv::importers::Reader, 4> READERS = {qv::importers::openssh::parse, qv::importers::putty::parse,
                                                          qv::importers::mobaxterm::parse,
                                                          qv::importers::termius::parse};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto text = qvfuzz::text(data + 1, size - 1);
  const bool utf8 = qv::is_valid_utf8(text);
  auto r = READERS[data[0] % READERS.size()](text);
  qvfuzz::require(r.hosts.size() <= qv::importers::MAX_DRAFTS, "more drafts than the limit");
  for (const auto& h : r.hosts) {
    qvfuzz::require(h.port >= 1 && h.port <= 65535, "a draft's port is out of range");
    qv::ojson d = h.to_dict();
    qvfuzz::require(!d.contains("password"), "a draft's wire form carries the password");
    qvfuzz::require(d["has_password"] == (h.password && !h.password->empty()), "has_password disagrees with the draft");
    if (utf8) {
      auto back = qv::parse_json(qv::dump_line(d));
      qvfuzz::require(back && *back == d, "a draft does not read back through JSON");
    }
  }
  if (utf8)
    for (const auto& w : r.warnings) qvfuzz::require(qv::is_valid_utf8(w), "a warning is not valid UTF-8");
  return 0;
}
