// Config: the INI file `config` of the app folder (sections User, Settings, CloudSynchronization,
// SSH_keys). Every instance reads the file at construction; nothing is cached between instances.
//
// API summary:
//   Config cfg(AppCommand{app_dir()});     creates an empty 0600 file when missing (else sets 0600),
//                                          then reads it; ConfigParseError on a malformed file
//                                          (line outside a section, repeated section or key, ...)
//   cfg.get(section, key)                  value; NoSectionError / NoOptionError when missing
//   cfg.get_safe(section, key, def)        value or def (std::nullopt by default)
//   cfg.set(section, key, value)           "%" is stored as "%%" and reads back unchanged; a value,
//                                          key or section name that would not read back exactly as
//                                          given (a line break other than "\n", blanks at either
//                                          end, ...) is refused with ConfigError and nothing changes
//   cfg.remove(section, key), cfg.remove_section(section)
//   cfg.write()                            under the per-path lock of atomic_file: re-reads the
//                                          file, replays this instance's own set/remove calls in
//                                          order, writes it whole (0600, no .bak), keeps the result;
//                                          never on the event loop (refuse_on_loop)
//   Config::setting_aside_unreadable(cmd)  as the constructor, but a file the reader refuses is first
//                                          moved aside to config.corrupt and an empty one takes its
//                                          place (sign-in: a damaged file never locks the user out)
//   cfg.ssh_key_dir_path()                 SSH_keys/directory (the default app_dir/ssh_keys is set
//                                          and written when missing)
//   cfg.user_config_path()                 the file written
// Reading follows the common INI dialect: "=" or ":" between key and value, blanks around both
// dropped, keys lower-cased, "#"/";" comment lines, indented lines continue the value above,
// "%%" reads as "%" and "%(name)s" as the value of key name in the same section (one read expands
// at most 64 KiB of value text; more is a ConfigError).
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/command.hpp"
#include "core/exceptions.hpp"

namespace qv {

class ConfigError : public QuorvaneException {
 public:
  using QuorvaneException::QuorvaneException;
};
class ConfigParseError : public ConfigError {
 public:
  using ConfigError::ConfigError;
};
class NoSectionError : public ConfigError {
 public:
  using ConfigError::ConfigError;
};
class NoOptionError : public ConfigError {
 public:
  using ConfigError::ConfigError;
};

// IniDocument: sections in order, each with its keys in order and their raw (escaped) values.
struct IniDocument {
  struct Section {
    std::string name;
    std::vector<std::pair<std::string, std::string>> items;
  };
  std::vector<Section> sections;

  static IniDocument parse(const std::string& text);
  std::string dump() const;
  Section* find(const std::string& name);
  const Section* find(const std::string& name) const;
};

class Config {
 public:
  explicit Config(AppCommand command);
  // setting_aside_unreadable: a Config over the file; when the reader refuses the file (a repeated
  // section or key, a line outside any section, ...), it is renamed to "config.corrupt" (replacing an
  // older one) and an empty 0600 file is read instead, with a warning. Everything such a file could
  // hold comes back: the sign-in writes User, a pull fetches Settings and last_synced. A failure to
  // move the file aside passes the parse error on.
  static Config setting_aside_unreadable(AppCommand command);

  std::string get(const std::string& section, const std::string& key) const;
  std::optional<std::string> get_safe(const std::string& section, const std::string& key,
                                      std::optional<std::string> def = std::nullopt) const;
  void set(const std::string& section, const std::string& key, const std::string& value);
  void remove(const std::string& section, const std::string& key);
  void remove_section(const std::string& section);
  void write();
  std::filesystem::path ssh_key_dir_path();
  const std::filesystem::path& user_config_path() const { return path_; }

 private:
  struct Change {
    enum Kind { Set, Remove, RemoveSection } kind;
    std::string section, key, raw;
  };
  static void apply(IniDocument& doc, const Change& c);

  AppCommand command_;
  std::filesystem::path path_;
  IniDocument doc_;
  std::vector<Change> changes_;
};

}  // namespace qv
