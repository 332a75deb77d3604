/*
 * Tests the sanitising rules and the two files, largely through tables: a row holds an input and
 * the wanted result, and a loop runs the rows with the input or a label in the failure message.
 * The rule tests call sanitize, sanitize_provider, merge_patch and sanitize_session in memory,
 * while the file tests go through load and save in temporary folders of their own. Small builders
 * such as provider, leaf, split and chain make the inputs. One test adds a sink to the
 * quorvane.gui_prefs logger and must take it out again at its end.
 */
#include "app/gui_prefs.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "core/files.hpp"
#include "core/logging.hpp"
#include "core/pyrules.hpp"
#include "app/egress.hpp"
#include "harness/sidecar.hpp"

namespace qv::gui_prefs {
namespace {

// Broken JSON text throws and fails the test, so a typo in a table cannot pass for a value.
ojson J(const char* text) { return ojson::parse(text); }

// ---- preferences: one member at a time ----

TEST(GuiPrefs, EveryMemberFallsBackOrClampsOnItsOwn) {
  // A row sets one member and leaves the rest of the document absent, so a wrong result points at
  // that member's rule.
  struct Case {
    const char* cat;
    const char* key;
    const char* given;  // JSON text; nullptr: member absent
    const char* want;   // JSON text; nullptr: the member's default
  };
  // One character past the font limit of 200. The strings built here must outlive cases, whose
  // rows hold pointers from c_str().
  const std::string long_font(201, 'a');
  const std::string font_200 = "\"" + std::string(200, 'b') + "\"";
  const std::string font_201 = "\"" + long_font + "\"";
  // In the integer rows a number is cut and clamped, but text must be whole: 15.9 gives 15 while
  // "20.5" gives the default 13. true counts as 1 and ends at the lower bound 8. Values past 64
  // bits go to the nearer bound, 1e300 to 40 and -1e300 to 8. In the host id list 1e30 is dropped
  // instead, since an id has no bound to clamp to.
  const Case cases[] = {
      // appearance.font_family
      {"appearance", "font_family", nullptr, nullptr},
      {"appearance", "font_family", "null", nullptr},
      {"appearance", "font_family", "12", nullptr},
      {"appearance", "font_family", "[\"Fira\"]", nullptr},
      {"appearance", "font_family", "\"  Fira Code, monospace \"", "\"Fira Code, monospace\""},
      {"appearance", "font_family", "\"   \"", nullptr},
      {"appearance", "font_family", "\"Fira\\nCode\"", nullptr},
      {"appearance", "font_family", "\"Fira<script>\"", nullptr},
      {"appearance", "font_family", "\"a{b}\"", nullptr},
      {"appearance", "font_family", "\"Fira; x\"", nullptr},
      {"appearance", "font_family", "\"Fonte Média\"", "\"Fonte Média\""},
      {"appearance", "font_family", font_200.c_str(), font_200.c_str()},
      {"appearance", "font_family", font_201.c_str(), nullptr},
      // appearance.font_size
      {"appearance", "font_size", nullptr, nullptr},
      {"appearance", "font_size", "null", nullptr},
      {"appearance", "font_size", "16", "16"},
      {"appearance", "font_size", "99", "40"},
      {"appearance", "font_size", "-3", "8"},
      {"appearance", "font_size", "15.9", "15"},
      {"appearance", "font_size", "\" 20 \"", "20"},
      {"appearance", "font_size", "\"20.5\"", nullptr},
      {"appearance", "font_size", "\"NaN\"", nullptr},
      {"appearance", "font_size", "\"inf\"", nullptr},
      {"appearance", "font_size", "\"big\"", nullptr},
      {"appearance", "font_size", "1e300", "40"},
      {"appearance", "font_size", "-1e300", "8"},
      {"appearance", "font_size", "18446744073709551615", "40"},
      {"appearance", "font_size", "\"99999999999999999999999\"", "40"},
      {"appearance", "font_size", "\"-99999999999999999999999\"", "8"},
      {"appearance", "font_size", "true", "8"},
      {"appearance", "font_size", "{}", nullptr},
      // appearance choices and booleans
      {"appearance", "theme", "\"solarized-dark\"", "\"solarized-dark\""},
      {"appearance", "theme", "\"Solarized-Dark\"", nullptr},
      {"appearance", "theme", "1", nullptr},
      {"appearance", "cursor_style", "\"bar\"", "\"bar\""},
      {"appearance", "cursor_style", "\"beam\"", nullptr},
      {"appearance", "cursor_blink", "false", "false"},
      {"appearance", "cursor_blink", "0", nullptr},
      {"appearance", "cursor_blink", "\"false\"", nullptr},
      {"appearance", "tag_colors", "false", "false"},
      {"appearance", "tag_colors", "null", nullptr},
      // behavior
      {"behavior", "scrollback", "250000", "200000"},
      {"behavior", "scrollback", "-1", "0"},
      {"behavior", "scrollback", "\"1000\"", "1000"},
      {"behavior", "scrollback", "[1]", nullptr},
      {"behavior", "copy_on_select", "true", "true"},
      {"behavior", "copy_on_select", "1", nullptr},
      {"behavior", "paste_on_right_click", "true", "true"},
      {"behavior", "bell", "\"visual\"", "\"visual\""},
      {"behavior", "bell", "\"sound\"", nullptr},
      {"behavior", "never_save_passwords", "true", "true"},
      {"behavior", "always_save_passwords", "true", "true"},
      {"behavior", "restore_tabs", "false", "false"},
      {"behavior", "restore_tabs", "\"no\"", nullptr},
      // connection
      {"connection", "term", "\"xterm\"", "\"xterm\""},
      {"connection", "term", "\"screen.xterm-256_color\"", "\"screen.xterm-256_color\""},
      {"connection", "term", "\"\"", nullptr},
      {"connection", "term", "\"xterm 256\"", nullptr},
      {"connection", "term", "\"xterm\\n\"", nullptr},
      {"connection", "term", "\"xtérm\"", nullptr},
      {"connection", "term", "42", nullptr},
      {"connection", "keepalive", "4000", "3600"},
      {"connection", "keepalive", "0", "0"},
      {"connection", "keepalive", "\"60\"", "60"},
      {"connection", "wg_default_enabled", "true", "true"},
      {"connection", "wg_default_enabled", "\"true\"", nullptr},
      {"connection", "wg_default_exclude", "\"5\"", nullptr},
      {"connection", "wg_default_exclude", "{\"a\": 1}", nullptr},
      {"connection", "wg_default_exclude", "[\"5\", 5, -1, \"x\", 3.7]", "[5, 3]"},
      {"connection", "wg_default_exclude", "[true, false, null, [1], 2, \" 2 \", 1e30]", "[1, 0, 2]"},
      // agent scalars
      {"agent", "read_lines", "500", "200"},
      {"agent", "read_lines", "\"50\"", "50"},
      {"agent", "read_lines", "-5", "0"},
      {"agent", "read_lines", "\"nan\"", nullptr},
      {"agent", "system_prompt_extra", "\"a\\tb\\nc\\rd\\u0007e\\u0000f\\u001bg\"", "\"a\\tb\\nc\\rdefg\""},
      {"agent", "system_prompt_extra", "7", nullptr},
      {"agent", "system_prompt_extra", "\"ação\"", "\"ação\""},
  };
  for (const auto& c : cases) {
    ojson doc = ojson::object();
    doc[c.cat] = ojson::object();
    // An absent member and a null one are separate inputs: the first leaves the category empty,
    // the second stores null under the key.
    if (c.given) doc[c.cat][c.key] = J(c.given);
    ojson got = sanitize(doc)[c.cat][c.key];
    // Takes the fallback from defaults() rather than from a literal, so the rows without a wanted
    // value stay right when a default changes.
    ojson want = c.want ? J(c.want) : defaults()[c.cat][c.key];
    EXPECT_EQ(got, want) << c.cat << "." << c.key << " given " << (c.given ? c.given : "(absent)");
  }
}

// The last text uses real category names with values of the wrong kind, which must count as empty
// categories; the others hold no category at all.
TEST(GuiPrefs, DocumentsOfTheWrongShapeGiveTheDefaults) {
  for (const char* text : {"null", "[]", "\"prefs\"", "3", "{}", "{\"appearance\": [], \"behavior\": 3, \"agent\": null}"})
    EXPECT_EQ(sanitize(J(text)), defaults()) << text;
}

TEST(GuiPrefs, OutputIsCompleteOrderedAndDropsUnknownMembers) {
  // The input names agent before appearance and adds unknown members both at the top and inside
  // categories. The output must follow defaults() and not the input.
  ojson doc = J(R"({"zeta": 1, "agent": {"read_lines": 10, "mystery": true},
                    "appearance": {"extra": "x", "theme": "high-contrast"}})");
  ojson out = sanitize(doc);
  std::vector<std::string> cats;
  for (auto it = out.begin(); it != out.end(); ++it) cats.push_back(it.key());
  EXPECT_EQ(cats, (std::vector<std::string>{"appearance", "behavior", "connection", "agent"}));
  // Comparing the names as sequences checks the order together with completeness.
  std::vector<std::string> members, want_members;
  for (auto it = out["appearance"].begin(); it != out["appearance"].end(); ++it) members.push_back(it.key());
  for (auto it = defaults()["appearance"].begin(); it != defaults()["appearance"].end(); ++it)
    want_members.push_back(it.key());
  EXPECT_EQ(members, want_members);
  EXPECT_EQ(out["appearance"]["theme"], "high-contrast");
  EXPECT_FALSE(out["agent"].contains("mystery"));
  EXPECT_EQ(out["agent"]["read_lines"], 10);
}

TEST(GuiPrefs, NeverSavingPasswordsWinsOverAlwaysSaving) {
  // The middle row shows that always survives while never is false. The rule changes just the
  // always flag, so never must come back as given.
  struct Case {
    bool never, always, want_always;
  };
  for (auto c : {Case{true, true, false}, Case{false, true, true}, Case{true, false, false}}) {
    ojson doc = {{"behavior", {{"never_save_passwords", c.never}, {"always_save_passwords", c.always}}}};
    ojson b = sanitize(doc)["behavior"];
    EXPECT_EQ(b["never_save_passwords"], c.never);
    EXPECT_EQ(b["always_save_passwords"], c.want_always) << c.never << c.always;
  }
}

TEST(GuiPrefs, ExcludeListKeepsFirstOccurrencesAndIsCut) {
  ojson ids = ojson::array();
  // Even positions hold 7 and odd positions hold their own index, 7 included. The 6000 entries
  // therefore contain 3000 different ids, in the order 7, 1, 3, 5, 9 and so on up to 5999.
  for (int i = 0; i < 6000; ++i) ids.push_back(i % 2 ? i : 7);
  ojson out = sanitize({{"connection", {{"wg_default_exclude", ids}}}})["connection"]["wg_default_exclude"];
  ASSERT_EQ(out.size(), 3000u);  // 7 once, then the 2999 odd numbers
  EXPECT_EQ(out[0], 7);
  EXPECT_EQ(out[1], 1);
  ids = ojson::array();
  // Now the 6000 ids all differ, so the limit decides and the ids 0 to 4999 remain.
  for (int i = 0; i < 6000; ++i) ids.push_back(i);
  out = sanitize({{"connection", {{"wg_default_exclude", ids}}}})["connection"]["wg_default_exclude"];
  ASSERT_EQ(out.size(), WG_EXCLUDE_MAX);
  EXPECT_EQ(out.back(), 4999);
}

TEST(GuiPrefs, SystemPromptExtraIsCutToItsLimitInCharacters) {
  std::string text;
  // Each é takes two bytes in UTF-8. The 2100 characters are cut to 2000, which is 4000 bytes; a
  // limit counted in bytes would leave 1000 characters.
  for (int i = 0; i < 2100; ++i) text += "é";
  auto out = sanitize({{"agent", {{"system_prompt_extra", text}}}})["agent"]["system_prompt_extra"].get<std::string>();
  EXPECT_EQ(cp_len(out), SYSTEM_PROMPT_EXTRA_MAX);
  EXPECT_EQ(out.size(), 2 * SYSTEM_PROMPT_EXTRA_MAX);
}

// ---- providers ----

ojson provider(const char* name, const char* type, const char* model = "gpt-4o", const char* slot = "OPENAI_KEY",
               const char* base_url = nullptr) {
  // The default model and slot are valid, so a test spells out just the member it is about.
  // Without an address the base_url member is absent, not null.
  ojson p = {{"name", name}, {"type", type}, {"model", model}, {"api_key_env", slot}};
  if (base_url) p["base_url"] = base_url;
  return p;
}

// Keeps the list order, because the place where VELQA ends up is part of what is checked.
std::vector<std::string> names_of(const ojson& agent) {
  std::vector<std::string> out;
  for (const auto& p : agent["providers"]) out.push_back(p["name"].get<std::string>());
  return out;
}

TEST(GuiPrefs, ProviderEntryRules) {
  struct Case {
    const char* label;
    ojson entry;
    bool kept;
  };
  // Pairs at a limit and one past it: 64 and 65 for the name, 80 and 81 for the model.
  const std::string name64(64, 'n'), name65(65, 'n'), model80(80, 'm'), model81(81, 'm');
  const std::string url256 = "https://" + std::string(256, 'h'), url257 = "https://" + std::string(257, 'h');
  const std::string slot64(64, 'K'), slot65(65, 'K');
  // The rows start from an entry that is otherwise valid, so the named member decides. The row
  // with a trailing line feed checks that the slot rule covers the whole value and does not stop
  // before the last character.
  const Case cases[] = {
      {"openai with url", provider("O", "openai-compatible", "gpt-4o", "K", "https://api.example/v1"), true},
      {"openai without url", provider("O", "openai-compatible"), false},
      {"openai with bad url", provider("O", "openai-compatible", "gpt-4o", "K", "https://api.example/v1?x=1"), false},
      {"openai with http url", provider("O", "openai-compatible", "gpt-4o", "K", "http://api.example"), true},
      {"openai with ftp url", provider("O", "openai-compatible", "gpt-4o", "K", "ftp://api.example"), false},
      {"url of 256", provider("O", "openai-compatible", "m", "K", url256.c_str()), true},
      {"url of 257", provider("O", "openai-compatible", "m", "K", url257.c_str()), false},
      {"unknown type", provider("X", "ollama"), false},
      {"type missing", ojson{{"name", "X"}, {"model", "m"}, {"api_key_env", "K"}}, false},
      {"not an object", ojson::array({"X"}), false},
      {"blank name", provider("  ", "anthropic"), false},
      {"name of 64", provider(name64.c_str(), "anthropic"), true},
      {"name of 65", provider(name65.c_str(), "anthropic"), false},
      {"name with a tab", provider("A\tB", "anthropic"), false},
      {"name not text", ojson{{"name", 5}, {"type", "anthropic"}, {"model", "m"}, {"api_key_env", "K"}}, false},
      {"model with a space", provider("A", "anthropic", "claude opus"), false},
      {"model with @ and :", provider("A", "anthropic", "a:b@c-1.2_x"), true},
      {"model of 80", provider("A", "anthropic", model80.c_str()), true},
      {"model of 81", provider("A", "anthropic", model81.c_str()), false},
      {"empty model", provider("A", "anthropic", ""), false},
      {"slot lower case", provider("A", "anthropic", "m", "openai_key"), false},
      {"slot of 64", provider("A", "anthropic", "m", slot64.c_str()), true},
      {"slot of 65", provider("A", "anthropic", "m", slot65.c_str()), false},
      {"slot with a trailing line feed", provider("A", "anthropic", "m", "KEY\n"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_provider(c.entry).has_value(), c.kept) << c.label;

  // Kept entries: trimmed name, members in order, base_url by type.
  auto a = sanitize_provider(provider(" Mine ", "anthropic", "m", "K", "https://x.example"));
  ASSERT_TRUE(a);
  // Comparing the dumped text checks the member order too. The address passed in was valid and is
  // gone because of the type.
  EXPECT_EQ(a->dump(), R"({"name":"Mine","type":"anthropic","model":"m","api_key_env":"K"})");
  // The blank makes this address invalid. For velqa that costs the address, not the entry.
  auto v = sanitize_provider(provider("V", "velqa", "m", "K", "https://bad url"));
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->contains("base_url"));
  // The members arrive in another order with an extra one among them; the entry is built afresh,
  // so neither shows in the result.
  auto o = sanitize_provider(ojson{{"base_url", "https://o.example/v1"}, {"api_key_env", "K"}, {"model", "m"},
                                   {"type", "openai-compatible"}, {"name", "O"}, {"extra", 1}});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->dump(), R"({"name":"O","type":"openai-compatible","model":"m","api_key_env":"K","base_url":"https://o.example/v1"})");
}

TEST(GuiPrefs, ProviderListAndDefaultProvider) {
  const ojson anthropic_factory = default_providers()[1];
  // A valid entry that is no factory one, so a list holding it must not be taken for the old
  // factory list.
  const ojson openai = provider("OpenAI", "openai-compatible", "gpt-4o", "OPENAI_KEY", "https://api.openai.com/v1");
  struct Case {
    const char* label;
    ojson agent;
    std::vector<std::string> names;
    std::string default_provider;
  };
  // Lists without a usable entry become the factory pair. A list of exactly the factory Anthropic
  // entry gets VELQA as its default, even when it names Anthropic. Other lists keep their entries
  // and get VELQA in front if no entry has that name. The changed Anthropic row differs from the
  // factory entry in the model alone, which is enough for its stored default to stand.
  const Case cases[] = {
      {"absent", ojson::object(), {"VELQA", "Anthropic"}, "VELQA"},
      {"empty list", {{"providers", ojson::array()}}, {"VELQA", "Anthropic"}, "VELQA"},
      {"not a list", {{"providers", "VELQA"}}, {"VELQA", "Anthropic"}, "VELQA"},
      {"all invalid", {{"providers", {provider("X", "nope")}}}, {"VELQA", "Anthropic"}, "VELQA"},
      {"old factory list, no default", {{"providers", {anthropic_factory}}}, {"VELQA", "Anthropic"}, "VELQA"},
      {"old factory list, null default", {{"providers", {anthropic_factory}}, {"default_provider", nullptr}},
       {"VELQA", "Anthropic"}, "VELQA"},
      {"old factory list, Anthropic default", {{"providers", {anthropic_factory}}, {"default_provider", "Anthropic"}},
       {"VELQA", "Anthropic"}, "VELQA"},
      {"changed Anthropic entry keeps its default",
       {{"providers", {provider("Anthropic", "anthropic", "claude-x", "ANTHROPIC_API_KEY")}},
        {"default_provider", "Anthropic"}},
       {"VELQA", "Anthropic"}, "Anthropic"},
      {"velqa removed comes back first", {{"providers", {openai}}, {"default_provider", "OpenAI"}},
       {"VELQA", "OpenAI"}, "OpenAI"},
      {"unknown default gives the first", {{"providers", {openai}}, {"default_provider", "Gone"}}, {"VELQA", "OpenAI"},
       "VELQA"},
      {"default of the wrong kind", {{"providers", {openai}}, {"default_provider", 3}}, {"VELQA", "OpenAI"}, "VELQA"},
      {"duplicate names: first wins",
       {{"providers", {openai, provider(" OpenAI ", "openai-compatible", "other", "K2", "https://b.example")}}},
       {"VELQA", "OpenAI"}, "VELQA"},
      {"own VELQA entry is kept where it is",
       {{"providers", {openai, provider("VELQA", "velqa", "Other@srv", "VELQA_API_KEY")}}, {"default_provider", "VELQA"}},
       {"OpenAI", "VELQA"}, "VELQA"},
      {"velqa of another name does not count",
       {{"providers", {provider("Mine", "velqa", "m", "K")}}}, {"VELQA", "Mine"}, "VELQA"},
  };
  for (const auto& c : cases) {
    ojson agent = sanitize({{"agent", c.agent}})["agent"];
    EXPECT_EQ(names_of(agent), c.names) << c.label;
    EXPECT_EQ(agent["default_provider"], c.default_provider) << c.label;
  }
  // The inserted and factory VELQA entries are the full default, with its base address.
  ojson agent = sanitize({{"agent", {{"providers", {openai}}}}})["agent"];
  EXPECT_EQ(agent["providers"][0], default_providers()[0]);
  EXPECT_EQ(agent["providers"][0]["base_url"], VELQA_BASE_URL);
  // VELQA is inserted at index 0, so the surviving OpenAI entry is at 1. Its model tells which of
  // the two duplicates was kept.
  auto dup = sanitize({{"agent", {{"providers", {openai, provider("OpenAI", "openai-compatible", "o2", "K2",
                                                                   "https://b.example")}}}}})["agent"];
  EXPECT_EQ(dup["providers"][1]["model"], "gpt-4o");
}

TEST(GuiPrefs, PatchesReplaceMembersOneLevelDeep) {
  // Sanitised up front, so that the checks for no change can compare with it directly: a second
  // pass over sanitised preferences must alter nothing.
  ojson current = sanitize({{"appearance", {{"theme", "quorvane-light"}}},
                            {"connection", {{"wg_default_exclude", {1, 2, 3}}}}});
  // Four effects in one patch: 99 is clamped to 40, the list [9] replaces [1, 2, 3] instead of
  // joining it, an empty provider list brings back the factory pair, and the unknown category is
  // left out.
  ojson out = merge_patch(current, {{"appearance", {{"font_size", 99}}}, {"connection", {{"wg_default_exclude", {9}}}},
                                    {"agent", {{"providers", ojson::array()}}}, {"other", {{"x", 1}}}});
  EXPECT_EQ(out["appearance"]["font_size"], 40);
  EXPECT_EQ(out["appearance"]["theme"], "quorvane-light");
  EXPECT_EQ(out["connection"]["wg_default_exclude"], J("[9]"));
  EXPECT_EQ(out["agent"]["providers"], default_providers());
  EXPECT_FALSE(out.contains("other"));
  // Not an object, or a category that is not an object: nothing changes.
  EXPECT_EQ(merge_patch(current, J("[1]")), current);
  // A category given as text is skipped as a whole, so the stored theme survives.
  EXPECT_EQ(merge_patch(current, {{"appearance", "dark"}}), current);
  // A bad value in the patch falls back to the default, not to the stored value.
  EXPECT_EQ(merge_patch(current, {{"appearance", {{"theme", "neon"}}}})["appearance"]["theme"], "quorvane-dark");
}

// ---- files ----

int mode_of(const fs::path& p) {
  // Zeroed first, so a failed stat gives mode 0 and the comparison with 0600 fails rather than
  // reading leftover memory.
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Masks off the file type bits and keeps the permission bits.
  return int(st.st_mode & 0777);
}

TEST(GuiPrefsFiles, SaveLoadResetRoundTrip) {
  qvtest::TempDir dir;
  EXPECT_EQ(load(dir.path()), defaults());
  EXPECT_FALSE(fs::exists(dir.path() / PREFS_FILE));  // reading never writes

  // The file starts out readable by others with mode 0644, set just below. The 0600 checked later
  // shows that save does not carry over the permissions of the file it replaces.
  write_small_file(dir.path() / PREFS_FILE, "{}");
  ::chmod((dir.path() / PREFS_FILE).c_str(), 0644);
  ojson saved = save({{"appearance", {{"font_family", "Fonte Média"}, {"font_size", 99}}}}, dir.path());
  EXPECT_EQ(saved["appearance"]["font_size"], 40);
  // A fresh read equals what save returned, so a caller can go on with the returned document
  // without loading again.
  EXPECT_EQ(load(dir.path()), saved);
  EXPECT_EQ(mode_of(dir.path() / PREFS_FILE), 0600);

  std::string text = *read_file(dir.path() / PREFS_FILE);
  // rfind with position 0 is a starts-with test. It fixes the two-space indent, the place of the
  // first category and member, and the unescaped é.
  EXPECT_EQ(text.rfind("{\n  \"appearance\": {\n    \"font_family\": \"Fonte Média\",\n", 0), 0u) << text;
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.find("\"wg_default_exclude\": []"), std::string::npos);

  // This patch names behavior alone, so the font size can only come from the file that the first
  // save wrote.
  ojson second = save({{"behavior", {{"bell", "visual"}}}}, dir.path());
  EXPECT_EQ(second["appearance"]["font_size"], 40);  // earlier patch kept
  EXPECT_EQ(second["behavior"]["bell"], "visual");

  // Both earlier patches must be gone from the returned document and from the file.
  EXPECT_EQ(reset(dir.path()), defaults());
  EXPECT_EQ(load(dir.path()), defaults());
  // Four writes have gone into this folder by now. A temporary file left behind by one of them
  // would show up here.
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename(), PREFS_FILE) << "left behind: " << e.path();
}

TEST(GuiPrefsFiles, UnreadableFilesGiveDefaultsAWarningAndStayUntouched) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
  // The pattern "%v" with an empty line end gives the bare message, so the checks below can
  // compare whole strings.
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, ""));
  // read_doc logs through the logger of this name. The sink is taken out at the end of the test,
  // so that later tests do not log into it.
  log::get("quorvane.gui_prefs")->sinks().push_back(sink);
  struct Case {
    const char* label;
    std::string content;
    const char* kind;
  };
  // The byte 0xFF cannot occur in UTF-8, so that row fails before parsing. The last row nests 65
  // levels, two objects and 63 arrays, and must be refused like the row with 100000. Its brackets
  // balance, so depth is the one reason for failure.
  const Case cases[] = {
      {"not JSON", "{\"appearance\": ", "JSONDecodeError"},
      {"not UTF-8", "{\"appearance\": {\"font_family\": \"\xff\xfe\"}}", "UnicodeDecodeError"},
      {"empty", "", "JSONDecodeError"},
      {"nested far too deep", "{\"x\": " + std::string(100000, '[') + std::string(100000, ']') + "}", "JSONDecodeError"},
      {"nested one level too deep", "{\"appearance\": {\"tag_colors\": " + std::string(63, '[') + std::string(63, ']') + "}}",
       "JSONDecodeError"},
  };
  for (const auto& c : cases) {
    qvtest::TempDir dir;
    // The same bytes serve as both files, since load and load_session share read_doc and differ in
    // the warning text.
    write_small_file(dir.path() / PREFS_FILE, c.content);
    write_small_file(dir.path() / SESSION_FILE, c.content);
    EXPECT_EQ(load(dir.path()), defaults()) << c.label;
    // Reads the newest message alone, so the check has to come right after load and before
    // load_session logs its own. at(0) throws if nothing was logged.
    EXPECT_EQ(sink->last_formatted(1).at(0), std::string("gui_prefs ilegível (") + c.kind + ") — usando defaults");
    EXPECT_EQ(load_session(dir.path()), J(R"({"tabs": [], "active": null})")) << c.label;
    EXPECT_EQ(sink->last_formatted(1).at(0), std::string("gui_session ilegível (") + c.kind + ") — ignorando");
    // A refused file must stay on disk as it was: loading does not put defaults in its place.
    EXPECT_EQ(*read_file(dir.path() / PREFS_FILE), c.content) << c.label;
  }
  qvtest::TempDir dir;
  // The path exists but cannot be read as a file, so the silent path for missing files does not
  // apply and the error number picks the kind.
  fs::create_directory(dir.path() / PREFS_FILE);  // a folder where the file should be
  EXPECT_EQ(load(dir.path()), defaults());
  EXPECT_EQ(sink->last_formatted(1).at(0), "gui_prefs ilegível (IsADirectoryError) — usando defaults");
  // A missing file is no failure: nothing is logged.
  size_t logged = sink->last_formatted().size();
  load(dir.path() / "elsewhere");
  EXPECT_EQ(sink->last_formatted().size(), logged);
  auto& sinks = log::get("quorvane.gui_prefs")->sinks();
  sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
}

TEST(GuiPrefsFiles, AWriteFailureReachesTheCallerAndKeepsTheOldFile) {
  qvtest::TempDir dir;
  ojson before = save({{"appearance", {{"font_size", 20}}}}, dir.path());
  // Loading from a folder that does not exist just gives the defaults, so the exception comes from
  // the write.
  EXPECT_THROW(save({{"appearance", {{"font_size", 21}}}}, dir.path() / "missing-folder"), std::system_error);
  // save_session does not read the old layout first, so the folder in its place is not noticed
  // until the write.
  fs::create_directory(dir.path() / SESSION_FILE);  // rename over a folder fails
  EXPECT_THROW(save_session(J(R"({"tabs": [{"root": {"kind": "leaf", "local": true}}]})"), dir.path()),
               std::system_error);
  EXPECT_EQ(load(dir.path()), before);
}

// ---- tab layout ----

ojson leaf(int host) { return {{"kind", "leaf"}, {"host_id", host}}; }
// ratio is a JSON value so that rows can pass text or a list as well as numbers. Host ids made
// from int are signed JSON numbers while ids parsed from a file are unsigned, and node has a
// branch for each.
ojson split(ojson a, ojson b, ojson ratio = 0.5, const char* dir = "row") {
  return {{"kind", "split"}, {"dir", dir}, {"ratio", ratio}, {"a", std::move(a)}, {"b", std::move(b)}};
}
// Makes untitled tabs, so tests about roots and the active index need not deal with titles. active
// is a JSON value for the same reason as ratio above.
ojson layout(std::vector<ojson> roots, ojson active = 0) {
  ojson tabs = ojson::array();
  for (auto& r : roots) tabs.push_back({{"root", r}});
  return {{"tabs", tabs}, {"active", active}};
}
// A chain of splits whose deepest leaf (host 99) sits at `depth`; the other side of each split is
// a leaf only when with_siblings.
ojson chain(int depth, bool with_siblings) {
  // Builds from the deepest leaf upwards, with the chain on side b. A sibling's host number equals
  // its depth, which tells where a surviving leaf came from: chain(2, true) is a split of leaf 1
  // and a split of leaf 2 and leaf 99.
  ojson n = leaf(99);
  for (int d = depth - 1; d >= 0; --d) n = split(with_siblings ? leaf(d + 1) : ojson("junk"), n);
  return n;
}

TEST(TabSession, NodeRules) {
  struct Case {
    const char* label;
    ojson root;
    ojson want;  // null: the tab is dropped
  };
  const ojson local = {{"kind", "leaf"}, {"local", true}};
  // Host ids are not converted: 2.0, true and "5" are refused although clamp_int would take them.
  // A ratio may be text, and an unusable one gives 0.5, while a bad dir drops the split. When one
  // child is bad, the sibling moves up with its own ratio, so 0.2 stays where the lost split had
  // 0.7. chain(6, true) fills depths 0 to 6 and comes back unchanged.
  const Case cases[] = {
      {"host leaf", leaf(7), leaf(7)},
      {"local leaf ignores host_id", {{"kind", "leaf"}, {"local", true}, {"host_id", 3}}, local},
      {"local must be exactly true", {{"kind", "leaf"}, {"local", 1}}, nullptr},
      {"local false falls to host_id", {{"kind", "leaf"}, {"local", false}, {"host_id", 4}}, leaf(4)},
      {"host_id 0", leaf(0), nullptr},
      {"negative host_id", leaf(-2), nullptr},
      {"fractional host_id", {{"kind", "leaf"}, {"host_id", 2.5}}, nullptr},
      {"whole float host_id", {{"kind", "leaf"}, {"host_id", 2.0}}, nullptr},
      {"boolean host_id", {{"kind", "leaf"}, {"host_id", true}}, nullptr},
      {"text host_id", {{"kind", "leaf"}, {"host_id", "5"}}, nullptr},
      {"unknown leaf kind", {{"kind", "sftp"}, {"host_id", 5}}, nullptr},
      {"kind missing", {{"host_id", 5}}, nullptr},
      {"kind upper case", {{"kind", "LEAF"}, {"host_id", 5}}, nullptr},
      {"not an object", "leaf", nullptr},
      {"split keeps order of members", split(leaf(1), leaf(2), 0.3, "col"), split(leaf(1), leaf(2), 0.3, "col")},
      {"ratio 0.05", split(leaf(1), leaf(2), 0.05), split(leaf(1), leaf(2), 0.1)},
      {"ratio 0.95", split(leaf(1), leaf(2), 0.95), split(leaf(1), leaf(2), 0.9)},
      {"ratio 2", split(leaf(1), leaf(2), 2), split(leaf(1), leaf(2), 0.9)},
      {"ratio text", split(leaf(1), leaf(2), "0.3"), split(leaf(1), leaf(2), 0.3)},
      {"ratio bad text", split(leaf(1), leaf(2), "wide"), split(leaf(1), leaf(2), 0.5)},
      {"ratio NaN text", split(leaf(1), leaf(2), "nan"), split(leaf(1), leaf(2), 0.5)},
      {"ratio list", split(leaf(1), leaf(2), ojson::array()), split(leaf(1), leaf(2), 0.5)},
      {"ratio absent", {{"kind", "split"}, {"dir", "row"}, {"a", leaf(1)}, {"b", leaf(2)}}, split(leaf(1), leaf(2), 0.5)},
      {"bad dir", split(leaf(1), leaf(2), 0.5, "diagonal"), nullptr},
      {"one invalid child becomes its sibling", split(leaf(1), leaf(0), 0.3), leaf(1)},
      {"invalid first child", split({{"kind", "tab"}}, split(leaf(2), leaf(3), 0.2), 0.7), split(leaf(2), leaf(3), 0.2)},
      {"both children invalid", split(leaf(0), "x"), nullptr},
      {"seven levels", chain(6, true), chain(6, true)},
  };
  for (const auto& c : cases) {
    ojson out = sanitize_session(layout({c.root}));
    // The dropped tab was the sole one, so active has to be null as well.
    if (c.want.is_null()) {
      EXPECT_TRUE(out["tabs"].empty()) << c.label << ": " << out.dump();
      EXPECT_TRUE(out["active"].is_null()) << c.label;
    } else {
      ASSERT_EQ(out["tabs"].size(), 1u) << c.label;
      // Compared as text, so the members must also come in the fixed order.
      EXPECT_EQ(out["tabs"][0]["root"].dump(), c.want.dump()) << c.label;
    }
  }
}

TEST(TabSession, EighthLevelIsCutAway) {
  // Leaves at depth 7 are invalid: the split at depth 6 holding two of them is invalid too, and the
  // split above it becomes its other child, the leaf at depth 6.
  ojson out = sanitize_session(layout({chain(7, true)}));
  ASSERT_EQ(out["tabs"].size(), 1u);
  ojson n = out["tabs"][0]["root"];
  int depth = 0;
  // Walks down side b. The splits at depths 0 to 4 survive, and the one at depth 5 was replaced by
  // its sibling leaf, so the walk takes five steps and ends at host 6.
  while (n["kind"] == "split") {
    n = n["b"];
    ++depth;
  }
  EXPECT_EQ(depth, 5);
  EXPECT_EQ(n, leaf(6));
  // Without siblings every split above it is invalid too.
  EXPECT_TRUE(sanitize_session(layout({chain(7, false)}))["tabs"].empty());
  // Here the deepest leaf sits at the last allowed depth. The six splits above it have text for
  // their other child, so they collapse one after another and host 99 ends up as the root.
  EXPECT_EQ(sanitize_session(layout({chain(6, false)}))["tabs"][0]["root"], leaf(99));
}

TEST(TabSession, TabsTitlesAndActive) {
  std::vector<ojson> roots;
  // Host i sits at index i - 1, so after the cut to 16 tabs the last one must hold host 16.
  for (int i = 1; i <= 17; ++i) roots.push_back(leaf(i));
  ojson out = sanitize_session(layout(roots, 16));
  ASSERT_EQ(out["tabs"].size(), SESSION_MAX_TABS);
  EXPECT_EQ(out["tabs"][15]["root"], leaf(16));
  EXPECT_EQ(out["active"], 0);  // 16 is beyond the kept tabs

  // Later elements are not looked at even when earlier ones are dropped.
  roots[0] = leaf(0);
  // The first 16 of the 17 elements are examined and one of them has the invalid host 0, so 15
  // remain and host 17 does not move up.
  EXPECT_EQ(sanitize_session(layout(roots))["tabs"].size(), SESSION_MAX_TABS - 1);

  struct Case {
    const char* label;
    ojson title;
    ojson want;  // null: no title member
  };
  const std::string t65(65, 't'), t64(64, 't');
  std::string accents;
  // Two bytes per character: 70 characters are cut to 64, which are the first 128 bytes.
  for (int i = 0; i < 70; ++i) accents += "ç";
  // The literals are split after \x07 and \x1b because a hex escape runs on through the hex digits
  // behind it and would swallow the b and the c. In the two rows about the cut, 64 characters take
  // in 62 letters and two blanks, or 63 letters and the tab; the last trimming leaves 62 and 63
  // letters.
  const Case cases[] = {
      {"plain", "Prod", "Prod"},
      {"trimmed", "  Prod db  ", "Prod db"},
      {"65 characters", t65, t64},
      {"counted in characters", accents, std::string(accents, 0, 128)},
      {"blank", "   ", nullptr},
      {"empty", "", nullptr},
      {"not text", 12, nullptr},
      {"controls removed", "a\x07" "b\x1b" "c\td", "abc\td"},
      // Sanitising twice equals sanitising once: no blank is left at an end for the next read.
      {"cut ending in blanks", std::string(62, 't') + "   tail", std::string(62, 't')},
      {"cut ending in a tab", std::string(63, 't') + "\tmore", std::string(63, 't')},
      {"blanks behind controls", "\x01  Prod \x02", "Prod"},
      {"only controls", "\x01\x02", nullptr},
  };
  for (const auto& c : cases) {
    ojson doc = {{"tabs", {{{"root", leaf(1)}, {"title", c.title}}}}, {"active", 0}};
    ojson once = sanitize_session(doc);
    ojson tab = once["tabs"][0];
    // A title that comes to nothing must leave no member behind, not even an empty string.
    if (c.want.is_null())
      EXPECT_FALSE(tab.contains("title")) << c.label;
    else
      EXPECT_EQ(tab["title"], c.want) << c.label;
    // load_session sanitises again what save_session has written, so a second pass that changed
    // something would make the loaded layout differ from the one returned by the save.
    EXPECT_EQ(sanitize_session(once), once) << c.label;
  }

  struct Active {
    ojson given, want;
  };
  // The three tabs have the indexes 0 to 2, so the integer 2 is taken over. 5 and -1 are out of
  // range, and 1.0, "1" and true are no JSON integers; they give 0 without being converted.
  for (const auto& a : {Active{2, 2}, Active{5, 0}, Active{-1, 0}, Active{1.0, 0}, Active{"1", 0}, Active{true, 0},
                        Active{nullptr, 0}}) {
    EXPECT_EQ(sanitize_session(layout({leaf(1), leaf(2), leaf(3)}, a.given))["active"], a.want) << a.given.dump();
  }
  // The last text does hold a list, but none of its elements has a root. It ends like an empty
  // one, with active null and not 0.
  for (const char* text : {"null", "[]", "{\"tabs\": {}}", "{\"tabs\": [1, \"x\", {}]}"})
    EXPECT_EQ(sanitize_session(J(text)), J(R"({"tabs": [], "active": null})")) << text;
}

TEST(TabSession, FileRoundTrip) {
  qvtest::TempDir dir;
  EXPECT_EQ(load_session(dir.path()), J(R"({"tabs": [], "active": null})"));
  // The title has outer blanks and stands before root, the ratio is text, the second tab has the
  // invalid host 0, and there is an unknown member at the top.
  ojson given = {{"tabs", {{{"title", " Ação "}, {"root", split(leaf(1), {{"kind", "leaf"}, {"local", true}}, "0.25")}},
                           {{"root", leaf(0)}}}},
                 {"active", 0},
                 {"extra", true}};
  ojson written = save_session(given, dir.path());
  // The exact text shows root ahead of title whatever the input order, the ratio as the number
  // 0.25, and the bad tab and the unknown member gone.
  EXPECT_EQ(written.dump(), R"({"tabs":[{"root":{"kind":"split","dir":"row","ratio":0.25,"a":{"kind":"leaf","host_id":1},)"
                            R"("b":{"kind":"leaf","local":true}},"title":"Ação"}],"active":0})");
  // Host ids are signed in the returned layout and unsigned once parsed back. The JSON library
  // compares the two kinds by value, so the documents are equal.
  EXPECT_EQ(load_session(dir.path()), written);
  EXPECT_EQ(mode_of(dir.path() / SESSION_FILE), 0600);
  // Looks at the raw file, because parsing would hide whether the accented letters were written as
  // themselves or as escapes.
  std::string text = *read_file(dir.path() / SESSION_FILE);
  EXPECT_NE(text.find("\"title\": \"Ação\""), std::string::npos) << text;
}

}  // namespace
}  // namespace qv::gui_prefs
