// The store file's loading: any text in place of a (plain) store opens or fails cleanly; every list
// is read with references resolved; and a document that loaded is written and read back unchanged.
#include "core/files.hpp"
#include "core/json_io.hpp"
#include "core/storage.hpp"
#include "fuzz_common.hpp"

namespace {

const qv::RecordType* const TYPES[] = {&qv::Tag::type(),    &qv::Snippet::type(), &qv::SshKey::type(),
                                       &qv::Identity::type(), &qv::SshConfig::type(), &qv::Group::type(),
                                       &qv::Host::type(),   &qv::TagHost::type(), &qv::PFRule::type()};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path dir = qvfuzz::private_home() / "store";
  std::filesystem::create_directories(dir);
  std::filesystem::remove(dir / "storage");
  std::filesystem::remove(dir / "storage.bak");
  qv::write_small_file(dir / "storage", std::string(qvfuzz::text(data, size)));
  try {
    qv::ApplicationStorage st(qv::AppCommand{dir}, nullptr, qv::SaveKind::Plain, qv::ReadKind::Related);
    for (auto* t : TYPES) {
      try {
        (void)st.get_all(*t);
      } catch (const std::exception&) {
      }
    }
    qv::ojson before = st.driver().contents();
    st.driver().sync();
    qv::ApplicationStorage again(qv::AppCommand{dir}, nullptr);
    qvfuzz::require(again.driver().contents() == before, "a loaded store does not read back the same");
  } catch (const std::exception&) {
  }
  return 0;
}
