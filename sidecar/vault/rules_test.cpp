// The writer's input rules as tables: accepted values with their result, refused values with the
// field the error names.
#include <gtest/gtest.h>

#include <functional>

#include "vault/rules.hpp"

using namespace qv;
using namespace qv::vault_writer;

namespace {

// field_of: the data.field of the validation error fn raises, or "" when it raises none.
std::string field_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const VaultError& e) {
    // The EXPECT checks do not stop the helper, so the field name is still returned after a wrong
    // kind or text. Exceptions other than VaultError pass through and fail the calling test.
    EXPECT_EQ(e.kind, VaultError::Kind::Validation);
    EXPECT_STREQ(e.what(), "validation_error");
    // "?" marks an error raised without object data. It differs from "", so such an error is never
    // mistaken for an accepted value.
    return e.data.is_object() ? e.data["field"].get<std::string>() : "?";
  }
  return "";
}

ojson J(const char* s) { return ojson::parse(s); }

}  // namespace

TEST(WriterRules, Ports) {
  struct Case {
    const char* in;
    int64_t out;  // 0: refused
  };
  // A JSON number is cut to its integer part (22.9 gives 22), while the text "22.5" is refused.
  // Only null and the empty text take the default 22: a text of one space is refused. An out value
  // of 0 can mark refusal because 0 is itself no valid port.
  for (auto c : std::vector<Case>{{"null", 22}, {"\"\"", 22}, {"2222", 2222}, {"\" 80 \"", 80},
                                  {"22.9", 22}, {"65535", 65535}, {"1", 1}, {"0", 0}, {"65536", 0},
                                  {"\"abc\"", 0}, {"\"22.5\"", 0}, {"-5", 0}, {"[22]", 0}, {"\" \"", 0}}) {
    // Stays 0 when validate_port throws, since the assignment is then never reached.
    int64_t got = 0;
    std::string f = field_of([&] { got = validate_port(J(c.in)); });
    if (c.out) {
      EXPECT_EQ(f, "") << c.in;
      EXPECT_EQ(got, c.out) << c.in;
    } else {
      EXPECT_EQ(f, "port") << c.in;
    }
  }
  // Forwarding ports have no default.
  for (const char* in : {"null", "\"\"", "0", "70000", "\"x\""})
    EXPECT_EQ(field_of([&] { validate_pf_port(J(in), "local_port"); }), "local_port") << in;
  // A port sent as decimal text is accepted and comes back as a number.
  EXPECT_EQ(validate_pf_port(J("\"8080\""), "remote_port"), 8080);
}

TEST(WriterRules, TextRules) {
  EXPECT_EQ(require(J("\"  a b \""), "label"), "a b");
  EXPECT_EQ(field_of([] { require(J("\" \\t \""), "label"); }), "label");
  EXPECT_EQ(field_of([] { require(J("null"), "username"); }), "username");
  // A value of the wrong kind is no validation error: the request fails as a whole.
  EXPECT_THROW(require(J("5"), "label"), std::invalid_argument);

  std::string a255(255, 'a');
  EXPECT_EQ(validate_address(ojson(" " + a255 + " ")), a255);
  // Only the space character is refused inside an address; an inner tab passes and is kept.
  EXPECT_EQ(validate_address(J("\"a\\tb\"")), "a\tb");
  // The limit counts code points, not bytes: h, one two-byte letter and 253 x make 255 code points
  // in 256 bytes.
  EXPECT_EQ(validate_address(ojson("h\xc3\xa9" + std::string(253, 'x'))).size(), 256u);  // 255 code points
  for (const ojson& bad : {ojson(std::string(256, 'a')), ojson("a b"), ojson(""), ojson(nullptr)})
    EXPECT_EQ(field_of([&] { validate_address(bad); }), "address") << bad.dump();

  EXPECT_EQ(validate_notes(J("null")), "");
  // Trimming comes before counting: 2,004 characters go in, and the 2,000 left after the outer
  // spaces are gone just fit.
  EXPECT_EQ(validate_notes(ojson("  " + std::string(2000, 'n') + "  ")).size(), 2000u);
  EXPECT_EQ(field_of([] { validate_notes(ojson(std::string(2001, 'n'))); }), "notes");

  struct P {
    ojson in;
    const char* out;
  };
  // The number 5 falls back to "ssh" like an unknown name, whereas require throws on a value that
  // is not text.
  for (auto& c : std::vector<P>{{nullptr, "ssh"}, {"TELNET ", "telnet"}, {"rdp", "ssh"}, {" Ssh", "ssh"}, {5, "ssh"}})
    EXPECT_EQ(validate_protocol(c.in), c.out) << c.in.dump();
}

TEST(WriterRules, ForwardingRules) {
  EXPECT_EQ(validate_pf_type(ojson("L")), "L");
  EXPECT_EQ(validate_pf_type(ojson("R")), "R");
  // The type is matched as it stands, with no trimming or change of case, so " L" and "l" are
  // refused.
  for (const ojson& bad : {ojson("l"), ojson(" L"), ojson("D"), ojson(nullptr), ojson(1)})
    EXPECT_EQ(field_of([&] { validate_pf_type(bad); }), "pf_type") << bad.dump();

  for (const char* ok : {"", " localhost ", "::1", "127.0.0.1"}) EXPECT_EQ(field_of([&] { validate_pf_bind(ojson(ok), "L"); }), "") << ok;
  for (const char* bad : {"0.0.0.0", "127.0.0.2", "LOCALHOST", "::"})
    EXPECT_EQ(field_of([&] { validate_pf_bind(ojson(bad), "L"); }), "bound_address") << bad;
  // For "R" the same address that "L" refuses is accepted, and only trimmed.
  EXPECT_EQ(validate_pf_bind(ojson(" 0.0.0.0 "), "R"), "0.0.0.0");
  EXPECT_EQ(validate_pf_bind(ojson(nullptr), "L"), "");

  EXPECT_EQ(field_of([] { validate_pf_hostname(ojson("  "), "L"); }), "hostname");
  EXPECT_EQ(validate_pf_hostname(ojson(" db "), "L"), "db");
  EXPECT_EQ(validate_pf_hostname(ojson(""), "R"), "");
  EXPECT_EQ(validate_pf_hostname(ojson(nullptr), "R"), "");
}

TEST(WriterRules, ErrorShapes) {
  struct Case {
    std::function<void()> raise;
    VaultError::Kind kind;
    const char* what;
    const char* data;
  };
  // The data is compared as dumped text. This works because ordered_json keeps insertion order, so
  // "field" must be set before "reason".
  for (const auto& c : std::vector<Case>{
           {[] { raise_validation("parent_group", "cycle"); }, VaultError::Kind::Validation, "validation_error",
            R"({"field":"parent_group","reason":"cycle"})"},
           {[] { raise_not_found(); }, VaultError::Kind::NotFound, "not_found", "null"},
           {[] { raise_in_use("hosts", ojson::array()); }, VaultError::Kind::InUse, "in_use", R"({"hosts":[]})"},
       }) {
    try {
      c.raise();
      ADD_FAILURE() << c.what << " not raised";
    } catch (const VaultError& e) {
      EXPECT_EQ(e.kind, c.kind) << c.what;
      EXPECT_STREQ(e.what(), c.what);
      EXPECT_EQ(e.data.dump(), c.data) << c.what;
    }
  }
}

TEST(WriterRules, InlineMapsAndKeySizes) {
  ojson p = J(R"({"a": null, "m": {}, "n": {"x": 1}})");
  EXPECT_FALSE(non_empty_map(p, "a"));
  EXPECT_FALSE(non_empty_map(p, "m"));
  EXPECT_TRUE(non_empty_map(p, "n"));
  // Parameters that are a list hold no key, even when an object inside the list does.
  EXPECT_FALSE(non_empty_map(J(R"([{"x": 1}])"), "n"));

  for (const char* d : {"null", "0", "\"\""}) EXPECT_EQ(bits_or_default(J(d)), 3072) << d;
  EXPECT_EQ(bits_or_default(J("4096")), 4096);
}

TEST(WriterRules, HostRefs) {
  EXPECT_EQ(host_ref_for(J("null")), "");
  EXPECT_EQ(host_ref_for(J(R"({"id": 77})")), "local:77");
  // The server id wins over the local id once the host has one; a null remote_instance falls back
  // to the local form.
  EXPECT_EQ(host_ref_for(J(R"({"id": 77, "remote_instance": {"id": 901, "state": "synced"}})")), "901");
  EXPECT_EQ(host_ref_for(J(R"({"id": 77, "remote_instance": null})")), "local:77");
  EXPECT_EQ(host_ref_for(J(R"({"label": "x"})")), "");
  EXPECT_EQ(host_ref_for(J(R"({"id": "77"})")), "local:77");
  EXPECT_EQ(host_ref_for(J(R"({"id": 77, "remote_instance": {"id": "901"}})")), "901");
  EXPECT_EQ(id_text(J("12")), "12");
  EXPECT_EQ(id_text(J(R"("a b")")), "a b");

  struct Case {
    const char* ref;
    ParsedHostRef::Kind kind;
    int64_t local;
    const char* server;
  };
  // Spaces are trimmed around the reference and after the "local:" prefix. A local id must be a
  // number other than 0, and a server reference must be digits throughout, so "12ab" points at
  // nothing instead of at 12.
  for (auto c : std::vector<Case>{{"\"local:12\"", ParsedHostRef::Local, 12, ""},
                                  {"\" local: 12 \"", ParsedHostRef::Local, 12, ""},
                                  {"\"901\"", ParsedHostRef::Server, 0, "901"},
                                  {"\" 901 \"", ParsedHostRef::Server, 0, "901"},
                                  {"\"local:abc\"", ParsedHostRef::None, 0, ""},
                                  {"\"local:0\"", ParsedHostRef::None, 0, ""},
                                  {"\"12ab\"", ParsedHostRef::None, 0, ""},
                                  {"\"  \"", ParsedHostRef::None, 0, ""},
                                  {"null", ParsedHostRef::None, 0, ""}}) {
    auto r = parse_host_ref(J(c.ref));
    EXPECT_EQ(r.kind, c.kind) << c.ref;
    EXPECT_EQ(r.local_id, c.local) << c.ref;
    EXPECT_EQ(r.server_id, c.server) << c.ref;
  }
}
