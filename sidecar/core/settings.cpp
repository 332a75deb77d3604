/*
 * Reads, changes and rewrites an INI-style configuration file. IniDocument turns text into ordered
 * sections and back, and Config keeps one parsed copy together with a list of changes not yet
 * written. Reading a value expands its %(name)s references; setting one escapes its percent signs
 * and first proves that it survives a round trip. Changes show in memory at once but reach the
 * file only through write, which replays them on a fresh read so that entries written by others
 * meanwhile are kept.
 */
#include "core/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "core/files.hpp"
#include "core/logging.hpp"
#include "core/loop_check.hpp"
#include "core/pyrules.hpp"
#include "core/storage_driver.hpp"

namespace qv {

namespace {

// A tab counts as one, the same as a space, so only the number of characters decides which line is
// deeper.
size_t indent_of(const std::string& line) {
  size_t n = 0;
  while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
  return n;
}

// Undone by Interpolation::expand: "50%" is stored as "50%%" and reads back as "50%".
std::string escape_percent(const std::string& v) {
  std::string out;
  for (char c : v) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// MAX_INTERPOLATED: the most value text one read may go through, references included. The longest
// value the system stores is a cloud token of a few hundred bytes; without a bound, a small file of
// nested references expands without end.
constexpr size_t MAX_INTERPOLATED = 64 * 1024;

// Interpolation: one read's section index (built at its first reference) and what is left of its
// budget.
struct Interpolation {
  const IniDocument::Section& sec;
  // Points into sec.items, so the section must not change while the Interpolation is in use.
  std::unordered_map<std::string, const std::string*> index;
  size_t budget = MAX_INTERPOLATED;

  const std::string* lookup(const std::string& name) {
    if (index.empty())
      for (auto& [k, v] : sec.items) index.emplace(k, &v);
    auto it = index.find(name);
    return it == index.end() ? nullptr : it->second;
  }

  std::string expand(const std::string& key, const std::string& raw, int depth) {
    // The value itself is depth 0, so a key that refers to itself is stopped at depth 11 instead
    // of recursing forever.
    if (depth > 10) throw ConfigError("interpolation too deep in key " + key);
    // The extra 1 makes even an empty value cost something, so many references to empty values
    // also use up the budget. The budget is shared by the whole read and is not given back when a
    // reference ends.
    if (raw.size() + 1 > budget) throw ConfigError("interpolation too large in key " + key);
    budget -= raw.size() + 1;
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '%') {
        out += raw[i];
        continue;
      }
      if (i + 1 < raw.size() && raw[i + 1] == '%') {
        out += '%';
        ++i;
        continue;
      }
      if (i + 1 < raw.size() && raw[i + 1] == '(') {
        size_t close = raw.find(")s", i + 2);
        if (close == std::string::npos) throw ConfigError("bad interpolation in key " + key);
        // Stored keys are lower case, so the name in a reference is lowered before the lookup.
        std::string name = lower(raw.substr(i + 2, close - i - 2));
        const std::string* value = lookup(name);
        if (!value) throw ConfigError("interpolation names a missing key in key " + key);
        out += expand(name, *value, depth + 1);
        // Moves to the 's', and the loop steps past it. In "%(dir)s/x" the ')' is at 5, i becomes
        // 6, and reading goes on at the '/'.
        i = close + 1;
        continue;
      }
      throw ConfigError("'%' must be followed by '%' or '(' in key " + key);
    }
    return out;
  }
};

std::string interpolate(const IniDocument::Section& sec, const std::string& key, const std::string& raw) {
  return Interpolation{sec, {}}.expand(key, raw, 0);
}

// check_storable: a value is stored only when the reader gives back exactly what was set, so no
// value can split the file, add sections or keys to it, or make it unreadable (line breaks other
// than "\n", blanks at either end, a continuation line that reads as a comment, ...).
void check_storable(const std::string& section, const std::string& key, const std::string& raw,
                    const std::string& value) {
  IniDocument one;
  one.sections.push_back({section, {{key, raw}}});
  bool same = false;
  try {
    IniDocument back = IniDocument::parse(one.dump());
    same = back.sections.size() == 1 && back.sections[0].name == section && back.sections[0].items.size() == 1 &&
           back.sections[0].items[0].first == key && interpolate(back.sections[0], key, back.sections[0].items[0].second) == value;
  } catch (const ConfigError&) {
  }
  if (!same) throw ConfigError("value of key " + key + " in section " + section + " cannot be stored as it is");
}

}  // namespace

IniDocument::Section* IniDocument::find(const std::string& name) {
  for (auto& s : sections)
    if (s.name == name) return &s;
  return nullptr;
}

const IniDocument::Section* IniDocument::find(const std::string& name) const {
  for (auto& s : sections)
    if (s.name == name) return &s;
  return nullptr;
}

// Works in two steps: the loop collects the lines of each value, and once all are read the lines
// are joined into the items. Until then the items hold empty placeholders, and pending has one
// entry per item of the current section, in the same order.
IniDocument IniDocument::parse(const std::string& text) {
  IniDocument doc;
  Section* cur = nullptr;
  // The value being read: its lines (continuations appended) and the indent of its key line.
  std::vector<std::string>* value_lines = nullptr;
  std::vector<std::vector<std::string>> pending;  // per item of cur, joined at the end of the section
  size_t indent_level = 0;
  std::vector<std::pair<Section*, std::vector<std::vector<std::string>>>> all;
  std::unordered_set<std::string> section_names, keys;  // keys: those of the current section
  auto close_section = [&] {
    if (cur) all.emplace_back(cur, std::move(pending));
    pending.clear();
  };
  auto lines = splitlines(text);
  int lineno = 0;
  // Sections are appended while pointers into the vector are held: reserve enough first.
  doc.sections.reserve(lines.size() + 1);
  for (auto& line : lines) {
    ++lineno;
    std::string stripped = strip(line);
    // Comment lines are dropped even in the middle of a value and do not end it; dump therefore
    // cannot write them back.
    if (!stripped.empty() && (stripped[0] == '#' || stripped[0] == ';')) continue;
    if (stripped.empty()) {
      // A blank line stays in the value because a deeper line may still follow; trailing ones are
      // removed at the end.
      if (value_lines) value_lines->push_back("");
      else indent_level = SIZE_MAX;
      continue;
    }
    size_t ind = indent_of(line);
    // This test comes before the header and key tests, so a deeper line such as "[x]" or "a = b"
    // continues the value. The indent is compared with that of the key line, not of the previous
    // continuation.
    if (cur && value_lines && ind > indent_level) {
      value_lines->push_back(stripped);
      continue;
    }
    indent_level = ind;
    // The name runs to the last ']', so "[a]b]" names "a]b" and text after it is ignored. "[]" has
    // no name and is not taken as a header.
    if (stripped[0] == '[' && stripped.rfind(']') != std::string::npos && stripped.rfind(']') > 1) {
      std::string name = stripped.substr(1, stripped.rfind(']') - 1);
      if (!section_names.insert(name).second) throw ConfigParseError("section repeated: " + name);
      // Must run before cur moves on, because it files the pending values under the section they
      // belong to.
      close_section();
      keys.clear();
      doc.sections.push_back({name, {}});
      cur = &doc.sections.back();
      // The old pointer referred to an entry of pending, which has just been handed over; a header
      // also ends any open value.
      value_lines = nullptr;
      continue;
    }
    if (!cur) throw ConfigParseError("line " + std::to_string(lineno) + " outside any section");
    // The first of either sign splits the line, so "a = b:c" has the key "a" and the value "b:c".
    size_t d = stripped.find_first_of("=:");
    if (d == std::string::npos) throw ConfigParseError("line " + std::to_string(lineno) + " is not key = value");
    std::string key = lower(rstrip(stripped.substr(0, d)));
    if (key.empty()) throw ConfigParseError("line " + std::to_string(lineno) + " has no key");
    // Keys are compared after lowering, so "Port" and "port" in one section count as a repeat.
    if (!keys.insert(key).second) throw ConfigParseError("key repeated in section " + cur->name + ": " + key);
    cur->items.emplace_back(key, "");
    pending.push_back({strip(stripped.substr(d + 1))});
    // Taken anew after each push, since growing pending can move its entries.
    value_lines = &pending.back();
  }
  close_section();
  for (auto& [sec, values] : all) {
    for (size_t i = 0; i < values.size(); ++i) {
      std::string joined;
      for (size_t j = 0; j < values[i].size(); ++j) joined += (j ? "\n" : "") + values[i][j];
      // Removes the blank lines gathered after a value, such as the one dump writes between
      // sections.
      sec->items[i].second = rstrip(joined);
    }
  }
  return doc;
}

std::string IniDocument::dump() const {
  std::string out;
  for (auto& s : sections) {
    out += "[" + s.name + "]\n";
    for (auto& [k, v] : s.items) {
      std::string val;
      for (char c : v) {
        val += c;
        // The tab makes the next line deeper than its key, which dump writes without indent, so
        // parse reads it as a continuation.
        if (c == '\n') val += '\t';
      }
      out += k + " = " + val + "\n";
    }
    out += "\n";
  }
  return out;
}

// Makes sure the file exists with owner-only access before reading it: a missing file is created
// with mode 0600 and an existing regular file is set to it. A ConfigParseError from the parse
// leaves the constructor; setting_aside_unreadable is the variant that recovers from it.
Config::Config(AppCommand command) : command_(std::move(command)) {
  path_ = command_.application_directory / "config";
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  } else {
    (void)::chmod(path_.c_str(), 0600);
  }
  doc_ = IniDocument::parse(read_file(path_).value_or(""));
}

Config Config::setting_aside_unreadable(AppCommand command) {
  try {
    // Passes a copy, because command is needed again if this attempt fails.
    return Config(command);
  } catch (const ConfigParseError&) {
    fs::path path = command.application_directory / "config";
    {
      std::lock_guard<std::recursive_mutex> lock(atomic_file_lock(path));
      // Checked again under the writers' lock: another writer may have replaced it meanwhile.
      try {
        IniDocument::parse(read_file(path).value_or(""));
      } catch (const ConfigParseError&) {
        fs::path aside = path;
        aside += ".corrupt";
        // Renaming keeps the unreadable text, replacing an earlier ".corrupt" file. If it fails,
        // the parse error is thrown on and the file stays where it is.
        if (::rename(path.c_str(), aside.c_str()) != 0) throw;
        log::get("quorvane.core.settings")->warn("config ilegível (ConfigParseError) — guardado em config.corrupt; começando vazio");
      }
    }
    // Runs after the lock is released and creates a new file if the old one was moved away.
    return Config(std::move(command));
  }
}

// The key is matched without regard to case, and references are expanded on each call, so a value
// follows later changes to the keys it names.
std::string Config::get(const std::string& section, const std::string& key) const {
  const auto* sec = doc_.find(section);
  if (!sec) throw NoSectionError("No section: " + section);
  std::string k = lower(key);
  for (auto& [name, raw] : sec->items)
    if (name == k) return interpolate(*sec, k, raw);
  throw NoOptionError("No option " + k + " in section: " + section);
}

// Just the two missing-entry errors turn into def; another error from get, such as a bad
// reference, still reaches the caller.
std::optional<std::string> Config::get_safe(const std::string& section, const std::string& key,
                                            std::optional<std::string> def) const {
  try {
    return get(section, key);
  } catch (const NoSectionError&) {
    return def;
  } catch (const NoOptionError&) {
    return def;
  }
}

// Used on both the copy in memory and the fresh one in write, so the two follow the same rules. It
// expects a lowered key and an escaped value. Removing something absent does nothing, and removing
// the last key leaves an empty section.
void Config::apply(IniDocument& doc, const Change& c) {
  auto* sec = doc.find(c.section);
  switch (c.kind) {
    case Change::Set: {
      if (!sec) {
        doc.sections.push_back({c.section, {}});
        // sec was null here, and the new section's address is known only after the push.
        sec = &doc.sections.back();
      }
      auto it = std::find_if(sec->items.begin(), sec->items.end(), [&](auto& p) { return p.first == c.key; });
      // Replacing in place keeps the key's position in the file.
      if (it != sec->items.end()) it->second = c.raw;
      else sec->items.emplace_back(c.key, c.raw);
      break;
    }
    case Change::Remove:
      if (sec) std::erase_if(sec->items, [&](auto& p) { return p.first == c.key; });
      break;
    case Change::RemoveSection:
      std::erase_if(doc.sections, [&](auto& s) { return s.name == c.section; });
      break;
  }
}

void Config::set(const std::string& section, const std::string& key, const std::string& value) {
  Change c{Change::Set, section, lower(key), escape_percent(value)};
  // Runs before anything changes, so a refused value leaves both doc_ and changes_ as they were.
  check_storable(c.section, c.key, c.raw, value);
  apply(doc_, c);
  changes_.push_back(std::move(c));
}

void Config::remove(const std::string& section, const std::string& key) {
  Change c{Change::Remove, section, lower(key), ""};
  apply(doc_, c);
  changes_.push_back(std::move(c));
}

void Config::remove_section(const std::string& section) {
  Change c{Change::RemoveSection, section, "", ""};
  apply(doc_, c);
  changes_.push_back(std::move(c));
}

void Config::write() {
  refuse_on_loop("Config::write");
  // Held from the read to the replacement; otherwise another writer using this lock could save in
  // between and have its changes overwritten.
  std::lock_guard<std::recursive_mutex> lock(atomic_file_lock(path_));
  IniDocument fresh = IniDocument::parse(read_file(path_).value_or(""));
  // Replayed in the order they were made, so a set followed by a remove of the same key ends
  // removed. For a key that another writer changed too, the change made here wins.
  for (auto& c : changes_) apply(fresh, c);
  atomic_write(path_, fresh.dump(), fs::perms::owner_read | fs::perms::owner_write, false);
  doc_ = std::move(fresh);
  // Reached only if nothing above threw; after a failure the changes stay listed and the next
  // write tries them again.
  changes_.clear();
}

// The first call without a stored directory also saves the default, with any other waiting
// changes, so it has the same conditions as write. It returns the path without creating the
// directory.
std::filesystem::path Config::ssh_key_dir_path() {
  if (auto v = get_safe("SSH_keys", "directory")) return *v;
  std::filesystem::path def = command_.application_directory / "ssh_keys";
  set("SSH_keys", "directory", def.string());
  write();
  return def;
}

}  // namespace qv
