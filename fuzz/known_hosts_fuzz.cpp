// The known-hosts file: any text parses; lines nobody changed are written back byte for byte; after
// adding and forgetting names the file reads back with the same entries.
#include "fuzz_common.hpp"
#include "term/ssh/hostkeys.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(qvfuzz::text(data, size));
  using qv::term::KnownHosts;
  KnownHosts kh = KnownHosts::parse(in);
  std::string want = in;
  if (!want.empty() && want.back() != '\n') want += '\n';
  qvfuzz::require(kh.serialize() == want, "an unchanged file is not written back as read");
  auto entries = kh.entries();
  for (auto& e : entries) (void)kh.keys_for(e.host);
  if (!entries.empty()) {
    kh.remove(entries.front().host);
    // Names the program trusts are host specs: never empty, never starting like a comment or a
    // marker line.
    const std::string& name = entries.back().host;
    if (!name.empty() && name[0] != '#' && name[0] != '@') kh.add(name, entries.back().key_type, entries.back().blob);
  }
  kh.add("[fuzz.example]:2222", "ssh-ed25519", std::string("\0\0\0\x0bssh-ed25519", 15));
  KnownHosts back = KnownHosts::parse(kh.serialize());
  auto a = kh.entries(), b = back.entries();
  qvfuzz::require(a.size() == b.size(), "entries lost in a rewrite");
  for (size_t i = 0; i < a.size(); ++i)
    qvfuzz::require(a[i].host == b[i].host && a[i].key_type == b[i].key_type && a[i].blob == b[i].blob,
                    "an entry changed in a rewrite");
  return 0;
}
