// The configuration file: any text parses or fails cleanly; a parsed document written out reads
// back the same; every key reads (with interpolation) or fails cleanly; and a value given to set()
// is either refused or read back exactly after a write.
#include "core/files.hpp"
#include "core/pyrules.hpp"
#include "core/settings.hpp"
#include "fuzz_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = qvfuzz::text(data, size);
  try {
    qv::IniDocument doc = qv::IniDocument::parse(std::string(in));
    qv::IniDocument back = qv::IniDocument::parse(doc.dump());
    qvfuzz::require(back.sections.size() == doc.sections.size(), "sections lost in a rewrite");
    for (size_t i = 0; i < doc.sections.size(); ++i) {
      qvfuzz::require(back.sections[i].name == doc.sections[i].name, "section renamed in a rewrite");
      qvfuzz::require(back.sections[i].items == doc.sections[i].items, "keys changed in a rewrite");
    }
  } catch (const qv::ConfigError&) {
  }

  static const std::filesystem::path dir = qvfuzz::private_home() / "ini";
  std::filesystem::create_directories(dir);
  qv::write_small_file(dir / "config", std::string(in));
  try {
    qv::Config cfg(qv::AppCommand{dir});
    for (auto& s : qv::IniDocument::parse(std::string(in)).sections)
      for (auto& [k, raw] : s.items) {
        try {
          (void)cfg.get(s.name, k);
        } catch (const qv::ConfigError&) {
        }
      }
  } catch (const qv::ConfigError&) {
  }

  // The input split at its first two NUL bytes: section, key, value.
  size_t a = in.find('\0'), b = a == std::string_view::npos ? a : in.find('\0', a + 1);
  if (b == std::string_view::npos) return 0;
  std::string section(in.substr(0, a)), key(in.substr(a + 1, b - a - 1)), value(in.substr(b + 1));
  qv::write_small_file(dir / "config", "[Other]\nk = v\n");
  qv::Config cfg(qv::AppCommand{dir});
  try {
    cfg.set(section, key, value);
  } catch (const qv::ConfigError&) {
    return 0;
  }
  cfg.write();
  qv::Config reread(qv::AppCommand{dir});
  qvfuzz::require(reread.get(section, key) == value, "a stored value does not read back");
  if (section != "Other" || qv::lower(key) != "k")
    qvfuzz::require(reread.get("Other", "k") == "v", "a stored value changed another key");
  return 0;
}
