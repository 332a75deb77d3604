/*
 * Rebuilds preferences and tab layouts from arbitrary JSON and moves them to and from disk. For
 * preferences, sanitize hands the four categories to one builder apiece; a builder starts from a
 * copy of its defaults and overwrites members with input that passed their rules, so unknown
 * members have no way in. Layouts go through the recursive node instead, which drops or collapses
 * what it cannot keep. Loading is read_doc followed by the sanitiser, and saving sanitises before
 * write_doc. No document is cached between calls: save reads the stored file again before it
 * merges.
 */
#include "app/gui_prefs.hpp"

#include <cerrno>
#include <cmath>
#include <functional>
#include <set>
#include <system_error>

#include "app/appenv.hpp"
#include "core/files.hpp"
#include "core/json_io.hpp"
#include "core/logging.hpp"
#include "core/pyrules.hpp"
#include "app/egress.hpp"

namespace qv::gui_prefs {

namespace fs = std::filesystem;

namespace {

// ---- value rules ----

// A whole number taken from a JSON value: none, a value, or beyond the 64-bit range on either side.
struct Whole {
  // None is the default kind, so a bare return {} means that the value holds no whole number.
  enum Kind { None, Value, Above, Below } kind = None;
  int64_t value = 0;
};

// Keeps a huge number, which clamp_int clamps, apart from a value that is no number, which falls
// back to the default. Null, arrays and objects end as None.
Whole whole(const ojson& v) {
  switch (v.type()) {
    case ojson::value_t::boolean: return {Whole::Value, v.get<bool>() ? 1 : 0};
    case ojson::value_t::number_integer: return {Whole::Value, v.get<int64_t>()};
    case ojson::value_t::number_unsigned: {
      auto u = v.get<uint64_t>();
      // nlohmann's parser stores non-negative integers as unsigned, so an ordinary 16 comes
      // through here. Beyond INT64_MAX the cast would change the value, hence Above.
      if (u > uint64_t(INT64_MAX)) return {Whole::Above, 0};
      return {Whole::Value, int64_t(u)};
    }
    case ojson::value_t::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d)) return {};
      double t = std::trunc(d);
      // The literal is 2^63, the first double too large for int64_t, and converting such a double
      // is undefined behaviour. Exactly -2^63 still fits, which is why the lower test is strict.
      if (t >= 9.2233720368547758e18) return {Whole::Above, 0};
      if (t < -9.2233720368547758e18) return {Whole::Below, 0};
      return {Whole::Value, int64_t(t)};
    }
    case ojson::value_t::string: {
      if (auto i = to_int(v)) return {Whole::Value, *i};
      // Decimal text beyond the 64-bit range still counts as a (huge) whole number.
      std::string t = strip(v.get_ref<const std::string&>());
      // Skips one sign. A lone "+" or "-" has no digits and gives None, while
      // "-99999999999999999999999" passes the digit loop and ends as Below.
      size_t k = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
      if (k >= t.size()) return {};
      for (size_t i = k; i < t.size(); ++i)
        if (t[i] < '0' || t[i] > '9') return {};
      return {t[0] == '-' ? Whole::Below : Whole::Above, 0};
    }
    default: return {};
  }
}

// Every byte is ASCII and passes ok, and the length is within lo..hi.
bool ascii_match(std::string_view s, size_t lo, size_t hi, const std::function<bool(char)>& ok) {
  // The length is in bytes, which equals characters for a value that matches, since a non-ASCII
  // byte fails below.
  if (s.size() < lo || s.size() > hi) return false;
  // The cast matters where char is signed: byte 0xC3 would be negative there and slip past the
  // comparison.
  for (char ch : s)
    if ((unsigned char)ch >= 0x80 || !ok(ch)) return false;
  return true;
}

// Spelled-out ranges keep the answer independent of the C locale, unlike std::isalnum.
bool alnum(char ch) { return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9'); }

// Exact, case-sensitive match. The type is tested first because get_ref throws on a value that is
// not a string.
bool one_of(const ojson& v, std::initializer_list<const char*> allowed) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  for (const char* a : allowed)
    if (s == a) return true;
  return false;
}

// Removes U+0000..U+0008, U+000B, U+000C and U+000E..U+001F (tab, line feed, carriage return stay).
std::string drop_controls(std::string_view s) {
  // Going byte by byte suits UTF-8: its multi-byte characters consist of bytes from 0x80 up, so
  // removing a control byte cannot split one.
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = (unsigned char)ch;
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') continue;
    out += ch;
  }
  return out;
}

// Reports tab, line feed and carriage return too, which drop_controls lets through. U+007F counts
// for neither.
bool has_c0(std::string_view s) {
  for (char ch : s)
    if ((unsigned char)ch < 0x20) return true;
  return false;
}

// Gives null for a non-object just as for an absent key, so callers may pass any JSON value. The
// pointer leads into obj and is valid while obj lives unchanged.
const ojson* member(const ojson& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// ---- preferences ----

std::optional<std::string> font_family(const ojson& v) {
  if (!v.is_string()) return std::nullopt;
  const auto& s = v.get_ref<const std::string&>();
  // Both checks run before trimming: outer blanks count towards the 200 characters, and a trailing
  // line feed is refused rather than trimmed away.
  if (cp_len(s) > 200 || has_c0(s)) return std::nullopt;
  for (char ch : s)
    if (ch == '<' || ch == '>' || ch == '{' || ch == '}' || ch == ';') return std::nullopt;
  std::string t = strip(s);
  if (t.empty()) return std::nullopt;
  return t;
}

bool term_name(const ojson& v) {
  return v.is_string() && ascii_match(v.get_ref<const std::string&>(), 1, 64, [](char ch) {
           return alnum(ch) || ch == '.' || ch == '_' || ch == '-';
         });
}

// Keeps first occurrences in input order. Duplicates are found after conversion, so "5" and 5 are
// one id: ["5", 5, -1, "x", 3.7] becomes [5, 3].
ojson host_id_list(const ojson& v) {
  ojson out = ojson::array();
  if (!v.is_array()) return out;
  std::set<int64_t> seen;
  for (const auto& e : v) {
    // Counts the ids kept so far, so duplicates and bad entries do not use up the limit.
    if (out.size() >= WG_EXCLUDE_MAX) break;
    Whole w = whole(e);
    if (w.kind != Whole::Value || w.value < 0) continue;  // ids beyond 64 bits are no host ids
    if (!seen.insert(w.value).second) continue;
    out.push_back(w.value);
  }
  return out;
}

// Copies each member of `src` that passes its rule over the defaults in `dst`.
void take_bool(ojson& dst, const ojson& src, const char* key) {
  if (auto* v = member(src, key); v && v->is_boolean()) dst[key] = *v;
}
// The default already in dst is the fallback, so dst must hold an integer under key before the
// call.
void take_int(ojson& dst, const ojson& src, const char* key, int64_t lo, int64_t hi) {
  if (auto* v = member(src, key)) dst[key] = clamp_int(*v, dst[key].get<int64_t>(), lo, hi);
}
void take_choice(ojson& dst, const ojson& src, const char* key, std::initializer_list<const char*> allowed) {
  if (auto* v = member(src, key); v && one_of(*v, allowed)) dst[key] = *v;
}

// Assigning to a key that exists keeps its position, so the result has the member order of
// defaults() whatever the order of src.
ojson appearance(const ojson& src) {
  ojson c = defaults()["appearance"];
  if (auto* v = member(src, "font_family"))
    if (auto f = font_family(*v)) c["font_family"] = *f;
  take_int(c, src, "font_size", 8, 40);
  take_choice(c, src, "theme", {"high-contrast", "quorvane-dark", "solarized-dark", "quorvane-light"});
  take_choice(c, src, "cursor_style", {"bar", "block", "underline"});
  take_bool(c, src, "cursor_blink");
  take_bool(c, src, "tag_colors");
  return c;
}

ojson behavior(const ojson& src) {
  ojson c = defaults()["behavior"];
  take_int(c, src, "scrollback", 0, 200000);
  take_bool(c, src, "copy_on_select");
  take_bool(c, src, "paste_on_right_click");
  take_choice(c, src, "bell", {"none", "visual"});
  take_bool(c, src, "never_save_passwords");
  take_bool(c, src, "always_save_passwords");
  take_bool(c, src, "restore_tabs");
  // Must run after both flags are taken: if the input sets both, never wins and always is switched
  // off.
  if (c["never_save_passwords"].get<bool>()) c["always_save_passwords"] = false;
  return c;
}

ojson connection(const ojson& src) {
  ojson c = defaults()["connection"];
  if (auto* v = member(src, "term"); v && term_name(*v)) c["term"] = *v;
  take_int(c, src, "keepalive", 0, 3600);
  take_bool(c, src, "wg_default_enabled");
  if (auto* v = member(src, "wg_default_exclude")) c["wg_default_exclude"] = host_id_list(*v);
  return c;
}

// The provider list is completed first and the default chosen second, since the choice must name
// an entry of the final list.
ojson agent(const ojson& src) {
  ojson c = defaults()["agent"];
  ojson providers = ojson::array();
  std::set<std::string> names;
  if (auto* list = member(src, "providers"); list && list->is_array()) {
    for (const auto& e : *list) {
      auto p = sanitize_provider(e);
      if (!p) continue;
      // The name compared is the trimmed one, so " OpenAI " repeats "OpenAI".
      if (!names.insert((*p)["name"].get<std::string>()).second) continue;  // the first one wins
      providers.push_back(std::move(*p));
    }
  }
  // One test covers an absent list, a value that is no list and a list without a valid entry.
  if (providers.empty()) providers = default_providers();

  // Files from before the VELQA provider existed hold the Anthropic entry alone: VELQA becomes the
  // default for them.
  const ojson* dp = member(src, "default_provider");
  // Compares the whole entry. ordered_json compares members in sequence, so sanitize_provider and
  // default_providers must emit the same member order. An entry with another model does not match,
  // and its stored default "Anthropic" then stands. This has to be decided before the insertion
  // below raises the size to 2.
  bool old_factory = providers.size() == 1 && providers[0] == default_providers()[1] &&
                     (!dp || dp->is_null() || (dp->is_string() && *dp == "Anthropic"));
  bool has_velqa = false;
  // VELQA is recognised by name alone; an entry of type velqa under another name does not count.
  for (const auto& p : providers) has_velqa |= p["name"] == "VELQA";
  if (!has_velqa) providers.insert(providers.begin(), default_providers()[0]);

  // Read after the insertion, so an absent or unknown default gives VELQA if it was just put in
  // front, otherwise the first entry of the list.
  std::string chosen = providers[0]["name"].get<std::string>();
  if (old_factory) {
    chosen = "VELQA";
  } else if (dp && dp->is_string()) {
    for (const auto& p : providers)
      if (p["name"] == *dp) chosen = dp->get<std::string>();
  }
  c["providers"] = std::move(providers);
  c["default_provider"] = chosen;
  take_int(c, src, "read_lines", 0, READ_LINES_CAP);
  // Controls are removed before the cut, so the limit is counted on the text that stays.
  if (auto* v = member(src, "system_prompt_extra"); v && v->is_string())
    c["system_prompt_extra"] = cp_cut(drop_controls(v->get_ref<const std::string&>()), SYSTEM_PROMPT_EXTRA_MAX);
  return c;
}

// ---- tab layout ----

std::optional<ojson> node(const ojson& v, int depth) {
  // The depth test bounds the recursion and comes before a look at the content: with the root at
  // 0, nodes at depths 0 to 6 may stay and a node at 7 is dropped whatever it holds.
  if (depth > SESSION_MAX_DEPTH || !v.is_object()) return std::nullopt;
  const ojson* kind = member(v, "kind");
  if (!kind || !kind->is_string()) return std::nullopt;
  if (*kind == "leaf") {
    // Needs exactly true, and the new leaf leaves out a host_id given beside it. Other values fall
    // through to the host_id rule.
    if (auto* local = member(v, "local"); local && local->is_boolean() && local->get<bool>()) {
      ojson leaf = {{"kind", "leaf"}, {"local", true}};
      return leaf;
    }
    const ojson* id = member(v, "host_id");
    // is_number_integer holds for both integer kinds, so unsigned is ruled out before reading as
    // int64_t. Nothing is converted here as whole would do: 2.0, true and "5" are refused.
    bool ok = id && ((id->is_number_integer() && !id->is_number_unsigned() && id->get<int64_t>() > 0) ||
                     (id->is_number_unsigned() && id->get<uint64_t>() > 0));
    if (!ok) return std::nullopt;
    ojson leaf = {{"kind", "leaf"}, {"host_id", *id}};
    return leaf;
  }
  if (*kind == "split") {
    const ojson* dir = member(v, "dir");
    if (!dir || !one_of(*dir, {"row", "col"})) return std::nullopt;
    // A child that is absent is read as null, which node refuses, so absent and invalid children
    // take the same path.
    static const ojson null_node;
    const ojson* a_src = member(v, "a");
    const ojson* b_src = member(v, "b");
    auto a = node(a_src ? *a_src : null_node, depth + 1);
    auto b = node(b_src ? *b_src : null_node, depth + 1);
    if (!a && !b) return std::nullopt;
    // With one child left the split disappears and that child takes its place, keeping its own dir
    // and ratio. Its depth was judged at the old position, not the new one.
    if (!a) return b;
    if (!b) return a;
    double ratio = 0.5;
    if (const ojson* r = member(v, "ratio"); r && (r->is_number() || r->is_boolean() || r->is_string())) {
      auto f = to_float(*r);
      // NaN has to be caught here: std::max(0.1, NaN) returns 0.1, so the clamp below would turn
      // it into 0.1 instead of 0.5. Infinities pass and are clamped.
      if (f && !std::isnan(*f)) ratio = *f;
    }
    ratio = std::min(0.9, std::max(0.1, ratio));
    ojson split = {{"kind", "split"}, {"dir", *dir}, {"ratio", ratio}, {"a", std::move(*a)}, {"b", std::move(*b)}};
    return split;
  }
  return std::nullopt;
}

// ---- files ----

fs::path folder(const fs::path& dir) { return dir.empty() ? app_dir() : dir; }

// read_doc: the parsed file; none when it is missing (silently) or unreadable (warning with the
// failure's kind in place of %s).
std::optional<ojson> read_doc(const fs::path& path, const char* warning) {
  auto text = read_file(path);
  std::string kind;
  if (!text) {
    // Copied at once, because fs::exists may overwrite errno.
    int e = errno;
    std::error_code ec;
    // Missing means that the check answered no without an error of its own. If the check fails,
    // the file counts as unreadable and a warning follows.
    if (!fs::exists(path, ec) && !ec) return std::nullopt;
    kind = (e == EACCES || e == EPERM) ? "PermissionError" : e == EISDIR ? "IsADirectoryError" : "OSError";
  } else if (!is_valid_utf8(*text)) {
    kind = "UnicodeDecodeError";
  } else if (auto doc = parse_json(*text)) {
    return doc;
  } else {
    kind = "JSONDecodeError";
  }
  // The pattern arrives at run time, which fmt accepts through fmt::runtime. The failure's kind is
  // logged, not the file's content.
  log::get("quorvane.gui_prefs")->warn("{}", fmt::format(fmt::runtime(warning), kind));
  return std::nullopt;
}

void write_doc(const fs::path& path, const ojson& doc) { write_small_file(path, dump_pretty(doc)); }

}  // namespace

// Built on the first call and constant afterwards. The insertion order here becomes the order in
// sanitised output and in the file. The builders rely on members being present with the right
// type, so a new preference needs an entry here as well as a rule in its builder.
const ojson& defaults() {
  static const ojson d = [] {
    ojson v = ojson::object();
    v["appearance"] = {{"font_family", "Menlo, Monaco, 'Courier New', monospace"},
                       {"font_size", 13},
                       {"theme", "quorvane-dark"},
                       {"cursor_style", "block"},
                       {"cursor_blink", true},
                       {"tag_colors", true}};
    v["behavior"] = {{"scrollback", 5000},
                     {"copy_on_select", false},
                     {"paste_on_right_click", false},
                     {"bell", "none"},
                     {"never_save_passwords", false},
                     {"always_save_passwords", false},
                     {"restore_tabs", true}};
    v["connection"] = {{"term", "xterm-256color"},
                       {"keepalive", 30},
                       {"wg_default_enabled", false},
                       {"wg_default_exclude", ojson::array()}};
    v["agent"] = {{"providers", default_providers()},
                  {"default_provider", "VELQA"},
                  {"read_lines", 100},
                  {"system_prompt_extra", ""}};
    return v;
  }();
  return d;
}

const ojson& syncable() {
  static const ojson s = {
      {"appearance", {"cursor_blink", "cursor_style", "tag_colors", "theme"}},
      {"behavior", {"bell", "copy_on_select", "paste_on_right_click", "scrollback"}},
      {"connection", {"keepalive", "term", "wg_default_enabled", "wg_default_exclude"}},
  };
  return s;
}

// Together the two lists cover appearance and connection. The password flags, restore_tabs and the
// agent category are in neither.
const ojson& local_only() {
  static const ojson s = {{"appearance", {"font_family", "font_size"}}};
  return s;
}

// The positions carry meaning: agent() inserts entry 0 when VELQA is absent and compares entry 1
// to recognise the old factory list.
ojson default_providers() {
  ojson velqa = {{"name", "VELQA"},
                 {"type", "velqa"},
                 {"model", "Quorvane:latest@srv2"},
                 {"api_key_env", "VELQA_API_KEY"},
                 {"base_url", VELQA_BASE_URL}};
  ojson anthropic = {
      {"name", "Anthropic"}, {"type", "anthropic"}, {"model", "claude-opus-4-8"}, {"api_key_env", "ANTHROPIC_API_KEY"}};
  ojson list = ojson::array();
  list.push_back(std::move(velqa));
  list.push_back(std::move(anthropic));
  return list;
}

// With default 13 and range 8..40, 99 gives 40, true gives 8 by way of 1, and "20.5" gives 13. The
// fallback passes through the clamp as well, so a def outside lo..hi is not returned as it is.
int64_t clamp_int(const ojson& v, int64_t def, int64_t lo, int64_t hi) {
  Whole w = whole(v);
  int64_t x = w.kind == Whole::Value ? w.value : w.kind == Whole::Above ? hi : w.kind == Whole::Below ? lo : def;
  return std::min(hi, std::max(lo, x));
}

bool is_env_slot(std::string_view s) {
  return ascii_match(s, 1, 64, [](char ch) { return (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_'; });
}

// An entry has no defaults to fall back to, unlike a preference: one bad required member drops it
// whole.
std::optional<ojson> sanitize_provider(const ojson& v) {
  if (!v.is_object()) return std::nullopt;
  const ojson* type = member(v, "type");
  if (!type || !one_of(*type, {"velqa", "anthropic", "openai-compatible"})) return std::nullopt;
  const ojson* name = member(v, "name");
  if (!name || !name->is_string()) return std::nullopt;
  // Trimmed first, so outer blanks do not count towards the 64 characters. A tab inside the name
  // is still refused.
  std::string n = strip(name->get_ref<const std::string&>());
  if (n.empty() || cp_len(n) > 64 || has_c0(n)) return std::nullopt;
  const ojson* model = member(v, "model");
  if (!model || !model->is_string() ||
      !ascii_match(model->get_ref<const std::string&>(), 1, 80, [](char ch) {
        return alnum(ch) || ch == '.' || ch == '_' || ch == ':' || ch == '@' || ch == '-';
      }))
    return std::nullopt;
  const ojson* slot = member(v, "api_key_env");
  if (!slot || !slot->is_string() || !is_env_slot(slot->get_ref<const std::string&>())) return std::nullopt;

  std::optional<std::string> base_url;
  if (const ojson* u = member(v, "base_url"); u && u->is_string()) {
    const auto& s = u->get_ref<const std::string&>();
    // Stays empty unless the text starts with a lower-case http or https scheme. The limit of 256
    // covers the part after the scheme, and the character set has no "?", so an address with a
    // query is refused.
    std::string_view rest;
    if (s.rfind("https://", 0) == 0)
      rest = std::string_view(s).substr(8);
    else if (s.rfind("http://", 0) == 0)
      rest = std::string_view(s).substr(7);
    if (!rest.empty() && ascii_match(rest, 1, 256, [](char ch) {
          return alnum(ch) || ch == '.' || ch == '_' || ch == ':' || ch == '-' || ch == '/';
        }))
      base_url = s;
  }
  // A bad address costs an openai-compatible entry its place. A velqa entry stays without
  // base_url, and an anthropic entry loses even a valid one.
  if (*type == "openai-compatible" && !base_url) return std::nullopt;
  if (*type == "anthropic") base_url.reset();

  ojson out = {{"name", n}, {"type", *type}, {"model", *model}, {"api_key_env", *slot}};
  if (base_url) out["base_url"] = *base_url;
  return out;
}

ojson sanitize(const ojson& doc) {
  // Static because category returns a reference to it. Built from an empty object, a category
  // comes out as its defaults.
  static const ojson empty = ojson::object();
  auto category = [&](const char* name) -> const ojson& {
    const ojson* c = member(doc, name);
    return c && c->is_object() ? *c : empty;
  };
  ojson out = ojson::object();
  out["appearance"] = appearance(category("appearance"));
  out["behavior"] = behavior(category("behavior"));
  out["connection"] = connection(category("connection"));
  out["agent"] = agent(category("agent"));
  return out;
}

// The first pass makes sure that merged holds the four categories as objects. Patch values then go
// in unchecked, and the second pass judges them and applies the rules across members: setting
// always_save_passwords while never_save_passwords is stored as true gives false again.
ojson merge_patch(const ojson& current, const ojson& patch) {
  ojson merged = sanitize(current);
  if (patch.is_object()) {
    for (const char* cat : {"appearance", "behavior", "connection", "agent"}) {
      const ojson* p = member(patch, cat);
      if (!p || !p->is_object()) continue;
      for (auto it = p->begin(); it != p->end(); ++it) merged[cat][it.key()] = it.value();
    }
  }
  return sanitize(merged);
}

ojson sanitize_session(const ojson& doc) {
  ojson tabs = ojson::array();
  const ojson* list = member(doc, "tabs");
  if (list && list->is_array()) {
    // i counts input elements, not kept tabs, so a dropped tab does not make room for one past the
    // limit.
    for (size_t i = 0; i < list->size() && i < SESSION_MAX_TABS; ++i) {
      const ojson& tab = (*list)[i];
      static const ojson null_node;
      const ojson* root_src = member(tab, "root");
      auto root = node(root_src ? *root_src : null_node, 0);
      if (!root) continue;
      ojson kept = {{"root", std::move(*root)}};
      if (const ojson* t = member(tab, "title"); t && t->is_string()) {
        // Trimmed again after the controls go and after the cut, so that no blank is left at either
        // end for a later read to remove: a sanitised layout reads back unchanged. A title that is
        // empty after all of this is no title.
        std::string title = strip(cp_cut(strip(drop_controls(strip(t->get_ref<const std::string&>()))), TITLE_MAX));
        if (!title.empty()) kept["title"] = std::move(title);
      }
      tabs.push_back(std::move(kept));
    }
  }
  ojson active = nullptr;
  if (!tabs.empty()) {
    active = 0;
    const ojson* a = member(doc, "active");
    if (a && a->is_number_integer()) {
      // A signed value is tested against zero before the cast, since -1 would become a huge
      // unsigned number. The upper bound is the number of kept tabs.
      bool in_range = a->is_number_unsigned() ? a->get<uint64_t>() < tabs.size()
                                              : (a->get<int64_t>() >= 0 && uint64_t(a->get<int64_t>()) < tabs.size());
      if (in_range) active = *a;
    }
  }
  ojson out = ojson::object();
  out["tabs"] = std::move(tabs);
  out["active"] = std::move(active);
  return out;
}

ojson load(const fs::path& dir) {
  auto doc = read_doc(folder(dir) / PREFS_FILE, "gui_prefs ilegível ({}) — usando defaults");
  return sanitize(doc ? *doc : ojson::object());
}

// The patch goes onto what the file holds now, so a caller sends just the members that change and
// uses the returned document, where values may have been clamped.
ojson save(const ojson& patch, const fs::path& dir) {
  ojson merged = merge_patch(load(dir), patch);
  write_doc(folder(dir) / PREFS_FILE, merged);
  return merged;
}

// Does not read first, so a file that fails to parse is replaced as well.
ojson reset(const fs::path& dir) {
  write_doc(folder(dir) / PREFS_FILE, defaults());
  return defaults();
}

ojson load_session(const fs::path& dir) {
  auto doc = read_doc(folder(dir) / SESSION_FILE, "gui_session ilegível ({}) — ignorando");
  return sanitize_session(doc ? *doc : ojson::object());
}

// The payload replaces the stored layout as a whole; nothing is merged as in save.
ojson save_session(const ojson& payload, const fs::path& dir) {
  ojson clean = sanitize_session(payload);
  write_doc(folder(dir) / SESSION_FILE, clean);
  return clean;
}

}  // namespace qv::gui_prefs
