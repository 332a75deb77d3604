/*
 * Reads a CSV host export into host drafts in three stages: split the text into rows, match the
 * header cells to slots, then turn each later row into a draft or count it as skipped. The split
 * is all or nothing, so a malformed last line also discards the good rows before it. The matching
 * fills two tables that must stay in step: col gives a slot its column, and taken marks the
 * columns already used, so that no column serves two slots. Problems with the text end up as
 * warnings in the result.
 */
#include "importers/termius.hpp"

#include <array>
#include <optional>

#include "core/pyrules.hpp"

namespace qv::importers::termius {

namespace {

constexpr const char* WARN_UNREADABLE = "CSV ilegível.";
constexpr const char* WARN_NO_COLUMNS = "CSV sem colunas reconhecidas (esperado: Label, Hostname/IP, Port, …).";

// The order matters twice: it is the index into EXACT, and it decides which slot wins when a
// header fits several keyword rules. "host port" goes to PORT because PORT comes before ADDRESS.
// SLOTS must stay last, as it is the count.
enum Slot { LABEL, GROUP, TAGS, PROTOCOL, PORT, USERNAME, PASSWORD, ADDRESS, SLOTS };

const std::array<std::vector<std::string>, SLOTS> EXACT = {{
    {"label", "name"},
    {"group", "folder", "groups"},
    {"tags", "tag"},
    {"protocol"},
    {"port"},
    {"user", "login", "username"},
    {"password"},
    {"ip", "host", "address", "hostname", "ip address", "hostname/ip"},
}};

bool has(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

bool keyword_rule(Slot slot, const std::string& h) {
  switch (slot) {
    case LABEL: return has(h, "label") || h == "name";
    case GROUP: return has(h, "group") || has(h, "folder");
    case TAGS: return has(h, "tag");
    case PROTOCOL: return has(h, "protocol");
    case PORT: return has(h, "port");
    case USERNAME: return has(h, "user") || has(h, "login");
    // "passphrase" also contains "pass", so a key passphrase column would be taken for the
    // password without the second test.
    case PASSWORD: return has(h, "pass") && !has(h, "phrase");
    case ADDRESS: return (has(h, "host") || has(h, "address") || h == "ip") && !has(h, "jump") && !has(h, "proxy");
    default: return false;
  }
}

using Row = std::vector<std::string>;

// read_csv: all rows with at least one field, or none when the text is not readable CSV.
std::optional<std::vector<Row>> read_csv(std::string_view t) {
  std::vector<Row> rows;
  Row row;
  std::string field;
  size_t i = 0, n = t.size();
  bool row_open = false;
  auto end_field = [&] {
    row.push_back(std::move(field));
    // A moved-from string has no guaranteed content, so it is emptied before the next field
    // starts.
    field.clear();
  };
  // row_open tells a blank line, which adds nothing, from a row whose fields are empty: "," gives
  // two empty fields and a lone pair of quotes gives one.
  auto end_row = [&] {
    if (row_open) {
      end_field();
      rows.push_back(std::move(row));
      row.clear();
    }
    row_open = false;
  };
  while (i < n) {
    char c = t[i];
    if (c == '\r' || c == '\n') {
      end_row();
      i += (c == '\r' && i + 1 < n && t[i + 1] == '\n') ? 2 : 1;
      continue;
    }
    row_open = true;
    // A quote opens a quoted field only as its first character; in a"b it is kept as plain text.
    if (c == '"' && field.empty()) {
      ++i;
      bool closed = false;
      while (i < n) {
        if (t[i] == '"') {
          if (i + 1 < n && t[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          closed = true;
          ++i;
          break;
        }
        field += t[i++];
        if (field.size() > CSV_MAX_FIELD) return std::nullopt;
      }
      if (!closed) return std::nullopt;
      if (i < n && t[i] != ',' && t[i] != '\r' && t[i] != '\n') return std::nullopt;
      // Only the comma is consumed here. A line break is left to the top of the loop, and the end
      // of the text to the last end_row.
      if (i < n && t[i] == ',') {
        end_field();
        ++i;
      }
      continue;
    }
    if (c == ',') {
      end_field();
      ++i;
      continue;
    }
    field += c;
    ++i;
    if (field.size() > CSV_MAX_FIELD) return std::nullopt;
  }
  // Closes a last row that has no line break; after a final line break row_open is false and this
  // adds nothing.
  end_row();
  return rows;
}

}  // namespace

ImportResult parse(std::string_view text) {
  ImportResult r;
  auto rows = read_csv(text);
  if (!rows) {
    r.warnings.push_back(WARN_UNREADABLE);
    return r;
  }
  if (rows->empty()) {
    r.warnings.push_back(WARN_NO_COLUMNS);
    return r;
  }
  std::vector<std::string> headers;
  for (const auto& h : rows->front()) headers.push_back(lower(strip(h)));
  std::array<std::optional<size_t>, SLOTS> col;
  std::vector<bool> taken(headers.size(), false);
  // Exact names are settled for all slots before any keyword is tried. With "Login Name,User" the
  // second column becomes USERNAME, and the first, which fits only the keyword rule, stays unused.
  // Among several exact matches the leftmost column wins.
  for (int s = 0; s < SLOTS; ++s) {
    for (size_t j = 0; j < headers.size() && !col[s]; ++j) {
      if (headers[j].empty() || taken[j]) continue;
      for (const auto& name : EXACT[s])
        if (headers[j] == name) {
          col[s] = j, taken[j] = true;
          break;
        }
    }
  }
  for (size_t j = 0; j < headers.size(); ++j) {
    if (headers[j].empty() || taken[j]) continue;
    for (int s = 0; s < SLOTS; ++s)
      if (!col[s] && keyword_rule(Slot(s), headers[j])) {
        col[s] = j, taken[j] = true;
        break;
      }
  }
  // A label alone is enough to go on, but each row is then skipped for want of an address and
  // shows up in the count.
  if (!col[ADDRESS] && !col[LABEL]) {
    r.warnings.push_back(WARN_NO_COLUMNS);
    return r;
  }

  size_t skipped = 0;
  bool limit = false;
  for (size_t i = 1; i < rows->size(); ++i) {
    const Row& row = (*rows)[i];
    // Tested before the row is looked at, so exactly MAX_DRAFTS drafts with no row after them give
    // no limit warning. Skipped rows do not use up the limit.
    if (r.hosts.size() >= MAX_DRAFTS) {
      limit = true;
      break;
    }
    auto cell = [&](Slot s) -> std::string {
      // A row shorter than the header reads as if its missing cells were empty.
      if (!col[s] || *col[s] >= row.size()) return "";
      return strip(row[*col[s]]);
    };
    auto opt = [&](Slot s) -> std::optional<std::string> {
      std::string v = cell(s);
      return v.empty() ? std::nullopt : std::optional<std::string>(v);
    };
    std::string protocol = lower(cell(PROTOCOL)), address = cell(ADDRESS);
    if ((!protocol.empty() && protocol != "ssh" && protocol != "mosh") || address.empty()) {
      ++skipped;
      continue;
    }
    HostDraft d;
    d.alias = cell(LABEL).empty() ? address : cell(LABEL);
    d.address = address;
    auto port = to_int(ojson(cell(PORT)));
    // 22 stands in only when to_int yields no number; a number such as 0 or 65536 is left to
    // port_in_range.
    d.port = port ? port_in_range(*port) : 22;
    d.username = opt(USERNAME);
    d.password = opt(PASSWORD);
    d.group = opt(GROUP);
    std::string tags = cell(TAGS), part;
    // Runs one step past the end so that the last tag is stored too. "prod;web, db" gives prod,
    // web and db; pieces that are blank after trimming are dropped.
    for (size_t k = 0; k <= tags.size(); ++k) {
      if (k == tags.size() || tags[k] == ';' || tags[k] == ',') {
        if (auto p = strip(part); !p.empty()) d.tags.push_back(p);
        part.clear();
      } else {
        part += tags[k];
      }
    }
    r.hosts.push_back(std::move(d));
  }
  if (limit) r.warnings.push_back("Limite de " + std::to_string(MAX_DRAFTS) + " linhas atingido.");
  if (skipped) r.warnings.push_back(std::to_string(skipped) + " linhas ignoradas (não-SSH ou sem host).");
  return r;
}

}  // namespace qv::importers::termius
