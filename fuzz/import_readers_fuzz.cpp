// The import readers (OpenSSH configuration, PuTTY sessions, MobaXterm sessions, Termius CSV): any
// text gives drafts and warnings without a failure, within the draft limit, with ports in range and
// no password in a draft's wire form. The Termius reader also reads its own drafts back: the drafts
// written out as a CSV export read back as the same drafts.
#include "importers/base.hpp"
#include "importers/mobaxterm.hpp"
#include "importers/openssh.hpp"
#include "importers/putty.hpp"
#include "importers/termius.hpp"
#include "fuzz_common.hpp"

namespace {

using qv::importers::HostDraft;
using qv::importers::ImportResult;

void check(const ImportResult& r) {
  qvfuzz::require(r.hosts.size() <= qv::importers::MAX_DRAFTS, "more drafts than the limit");
  for (const HostDraft& d : r.hosts) {
    qvfuzz::require(d.port >= 1 && d.port <= 65535, "a port out of range");
    auto wire = d.to_dict();
    qvfuzz::require(!wire.contains("password"), "a password in a draft's wire form");
    (void)wire.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
}

std::string csv_field(const std::string& s) {
  std::string out = "\"";
  for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// as_termius_csv: drafts written as a Termius export with the exact column names.
std::string as_termius_csv(const std::vector<HostDraft>& drafts) {
  std::string out = "label,group,tags,port,username,password,address\n";
  for (const HostDraft& d : drafts) {
    std::string tags;
    for (auto& t : d.tags) tags += (tags.empty() ? "" : ";") + t;
    out += csv_field(d.alias) + "," + csv_field(d.group.value_or("")) + "," + csv_field(tags) + "," +
           std::to_string(d.port) + "," + csv_field(d.username.value_or("")) + "," +
           csv_field(d.password.value_or("")) + "," + csv_field(d.address) + "\n";
  }
  return out;
}

bool same(const HostDraft& a, const HostDraft& b) {
  return a.alias == b.alias && a.address == b.address && a.port == b.port && a.username == b.username &&
         a.group == b.group && a.tags == b.tags && a.password == b.password;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = qvfuzz::text(data, size);
  check(qv::importers::openssh::parse(in));
  check(qv::importers::putty::parse(in));
  check(qv::importers::mobaxterm::parse(in));
  ImportResult t = qv::importers::termius::parse(in);
  check(t);
  ImportResult back = qv::importers::termius::parse(as_termius_csv(t.hosts));
  qvfuzz::require(back.hosts.size() == t.hosts.size(), "Termius drafts written out read back as another number");
  for (size_t i = 0; i < t.hosts.size(); ++i)
    qvfuzz::require(same(back.hosts[i], t.hosts[i]), "a Termius draft written out reads back changed");
  return 0;
}
