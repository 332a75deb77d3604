/*
 * Turns INI text into host drafts in a single pass. parse remembers whether the current section
 * holds bookmarks and hands each name=value line there to draft_from, which cuts the value at '#',
 * then cuts one part at '%' and picks fields by position. An entry that yields no draft is counted
 * and the reading goes on. The warnings are added after the loop, the limit ahead of the count.
 */
#include "importers/mobaxterm.hpp"

#include "core/pyrules.hpp"

namespace qv::importers::mobaxterm {

namespace {

// Field positions (from 1) in a session's connection settings.
constexpr size_t F_TYPE = 1, F_HOST = 2, F_PORT = 3, F_USER = 4, F_KEY = 15;
constexpr std::string_view SSH_TYPE = "0";
constexpr std::string_view CURRENT_DRIVE = "_CurrentDrive_";

// Empty pieces are kept, because fields are found by position: "0%%22" gives "0", "" and "22", and
// an empty string gives one empty piece.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out(1);
  for (char c : s) {
    if (c == sep) out.emplace_back();
    else out.back() += c;
  }
  return out;
}

// Positions start at 1. One past the end reads as empty, so a short list needs no check by the
// caller.
std::string field(const std::vector<std::string>& f, size_t pos) { return pos <= f.size() ? strip(f[pos - 1]) : ""; }

std::optional<HostDraft> draft_from(const std::string& name, const std::string& value) {
  auto parts = split(value, '#');
  // The value starts with '#', so "#109#0%h" splits into "", "109" and "0%h", and the settings are
  // the third part.
  if (parts.size() < 3) return std::nullopt;
  auto f = split(parts[2], '%');
  if (field(f, F_TYPE) != SSH_TYPE) return std::nullopt;
  std::string address = field(f, F_HOST);
  if (address.empty()) return std::nullopt;
  HostDraft d;
  d.alias = name.empty() ? address : name;
  d.address = address;
  auto port = to_int(ojson(f.size() >= F_PORT ? field(f, F_PORT) : "22"));
  d.port = port ? port_in_range(*port) : 22;
  std::string user = field(f, F_USER);
  if (!user.empty() && user != "<default>") d.username = user;
  std::string key = field(f, F_KEY);
  if (!key.empty()) {
    // The search resumes two characters on, just past the "C:" written in place of the marker.
    for (size_t at = key.find(CURRENT_DRIVE); at != std::string::npos; at = key.find(CURRENT_DRIVE, at + 2))
      key.replace(at, CURRENT_DRIVE.size(), "C:");
    d.identity_file = key;
  }
  return d;
}

}  // namespace

ImportResult parse(std::string_view text) {
  ImportResult r;
  bool in_bookmarks = false, limit = false;
  size_t left_out = 0;
  for (const std::string& raw : splitlines(text)) {
    std::string line = strip(raw);
    if (line.empty()) continue;
    if (line.front() == '[' && line.back() == ']') {
      // A prefix test, so "[Bookmarks_1]" counts too; it is case-sensitive, so "[bookmarks]" does
      // not.
      in_bookmarks = line.substr(1, line.size() - 2).starts_with("Bookmarks");
      continue;
    }
    auto eq = line.find('=');
    if (!in_bookmarks || eq == std::string::npos) continue;
    std::string name = strip(line.substr(0, eq)), value = line.substr(eq + 1);
    if (name == "SubRep" || name == "ImgNum" || strip(value).empty()) continue;
    // Tested before draft_from runs: once the list is full, the next entry with a value ends the
    // reading, whatever its type, and is not counted as left out.
    if (r.hosts.size() >= MAX_DRAFTS) {
      limit = true;
      break;
    }
    if (auto d = draft_from(name, value)) r.hosts.push_back(std::move(*d));
    else ++left_out;
  }
  if (limit) r.warnings.push_back("Limite de " + std::to_string(MAX_DRAFTS) + " sessões atingido.");
  if (left_out) r.warnings.push_back(std::to_string(left_out) + " entradas ignoradas (não-SSH ou sem endereço).");
  return r;
}

}  // namespace qv::importers::mobaxterm
