#include "importers/putty.hpp"

#include <map>

#include "core/pyrules.hpp"

namespace qv::importers::putty {

namespace {

using Values = std::map<std::string, std::string>;

struct Session {
  std::string name;
  Values values;
};

std::string get(const Values& v, const char* name) {
  auto it = v.find(name);
  return it == v.end() ? "" : it->second;
}

bool starts_with_dword(const std::string& s) { return lower(s.substr(0, 6)) == "dword:"; }

// percent_decode: each %XX a byte, the bytes read as UTF-8 (invalid sequences become U+FFFD).
std::string percent_decode(const std::string& s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += char(hex(s[i + 1]) << 4 | hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return decode_utf8_lossy(out);
}

// unescape_reg_string: trimmed; surrounding double quotes dropped; "\\" → "\", then "\"" → '"'.
std::string unescape_reg_string(const std::string& raw) {
  std::string s = strip(raw);
  if (cp_len(s) >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  std::string a;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\\') ++i;
    a += s[i];
  }
  std::string b;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] == '\\' && i + 1 < a.size() && a[i + 1] == '"') ++i;
    b += a[i];
  }
  return b;
}

// session_name: the name part of a "...\Sessions\NAME]" key line, or none for any other key line.
std::optional<std::string> session_name(const std::string& line) {
  const std::string marker = "\\Sessions\\";
  auto at = line.find(marker);
  if (at == std::string::npos) return std::nullopt;
  std::string rest = line.substr(at + marker.size());
  // The name runs up to the first "]" after which only white space remains.
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == ']' && i > 0 && strip(rest.substr(i + 1)).empty()) return rest.substr(0, i);
  }
  return std::nullopt;
}

int parse_port(const std::string& raw) {
  std::string s = strip(raw);
  if (starts_with_dword(s)) {
    std::string h = strip(s.substr(6));
    if (h.empty() || h.size() > 8 || h.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return 22;
    return port_in_range(std::stoll(h, nullptr, 16));
  }
  auto n = to_int(ojson(s));
  return n ? port_in_range(*n) : 22;
}

std::optional<std::string> opt(const Values& v, const char* name) {
  std::string s = strip(get(v, name));
  return s.empty() ? std::nullopt : std::optional<std::string>(s);
}

void draft_from(const Session& s, ImportResult& r) {
  std::string protocol = lower(strip(get(s.values, "Protocol")));
  if (protocol.empty()) protocol = "ssh";
  if (protocol != "ssh") {
    r.warnings.push_back("Sessão '" + s.name + "' ignorada (protocolo " + protocol + ", não-SSH).");
    return;
  }
  std::string address = strip(get(s.values, "HostName"));
  if (address.empty()) return;
  HostDraft d;
  d.alias = s.name.empty() ? address : s.name;
  d.address = address;
  d.port = parse_port(get(s.values, "PortNumber"));
  d.username = opt(s.values, "UserName");
  d.identity_file = opt(s.values, "PublicKeyFile");
  d.proxy_jump = opt(s.values, "ProxyHost");
  r.hosts.push_back(std::move(d));
}

ImportResult parse_reg(std::string_view text) {
  std::vector<Session> sessions;
  bool open = false;
  for (const std::string& raw : splitlines(text)) {
    std::string line = strip(raw);
    if (line.starts_with("[")) {
      open = false;
      if (auto name = session_name(line)) {
        sessions.push_back(Session{percent_decode(*name), {}});
        open = true;
      }
      continue;
    }
    auto eq = line.find('=');
    if (!open || eq == std::string::npos) continue;
    std::string name = unescape_reg_string(line.substr(0, eq));
    std::string value = strip(line.substr(eq + 1));
    sessions.back().values[name] = starts_with_dword(value) ? value : unescape_reg_string(value);
  }
  ImportResult r;
  for (const Session& s : sessions) {
    if (r.hosts.size() >= MAX_DRAFTS) {
      r.warnings.push_back("Limite de " + std::to_string(MAX_DRAFTS) + " sessões atingido.");
      break;
    }
    draft_from(s, r);
  }
  return r;
}

ImportResult parse_single(std::string_view text) {
  Session s;
  for (const std::string& raw : splitlines(text)) {
    std::string line = strip(raw);
    auto eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    s.values[strip(line.substr(0, eq))] = strip(line.substr(eq + 1));
  }
  s.name = strip(get(s.values, "HostName"));
  ImportResult r;
  draft_from(s, r);
  return r;
}

}  // namespace

ImportResult parse(std::string_view text) {
  if (text.find("\\Sessions\\") != std::string_view::npos ||
      text.find("Windows Registry Editor") != std::string_view::npos)
    return parse_reg(text);
  return parse_single(text);
}

}  // namespace qv::importers::putty
