// The vault's reply records: member order, unset values, and no secret in any of them.
#include <gtest/gtest.h>

#include <set>

#include "vault/records.hpp"

using namespace qv;
using namespace qv::vault_records;

namespace {
// Malformed fixture text makes parse throw, so a typo fails the test at once instead of yielding
// an odd value.
ojson J(const char* s) { return ojson::parse(s); }

// Collects the names in iteration order, which for ojson is insertion order, so comparing the
// result checks the order as well as the names.
std::vector<std::string> keys_of(const ojson& o) {
  std::vector<std::string> k;
  for (auto& [name, _] : o.items()) k.push_back(name);
  return k;
}
}  // namespace

// The host carries a password, a private key and a WireGuard key. The exact comparison of the
// reply proves that none of them, and no unexpected member, gets through. The id stands last in
// the input but must come first in the reply.
TEST(VaultRecords, HostRecordFull) {
  ojson host = J(R"({"remote_instance": null, "label": "web", "address": "10.0.0.5", "protocol": "telnet",
    "group": {"id": 5, "label": "prod", "parent_group": null},
    "ssh_config": {"id": 9, "port": 2222, "wg_config": "[Interface]\nPrivateKey = SECRET",
      "startup_snippet": {"id": 4, "label": "s", "script": "ls"},
      "identity": {"id": 3, "username": "root", "password": "hunter2",
                   "ssh_key": {"id": 2, "private_key": "-----BEGIN"}}},
    "id": 11})");
  // The empty label makes the jump host fall back to its address, so "bastion" is expected as
  // jump_host_label.
  ojson jump = J(R"({"id": 12, "label": "", "address": "bastion"})");
  ojson r = host_record(host, J("[7, 8]"), jump);
  // Checking the names first makes a misplaced or missing member easy to spot before the whole
  // text is compared.
  EXPECT_EQ(keys_of(r), (std::vector<std::string>{"id", "label", "address", "protocol", "notes", "port", "username",
                                                  "identity_id", "group", "group_id", "startup_snippet_id", "tag_ids",
                                                  "jump_host_id", "jump_host_label", "has_wg_config"}));
  EXPECT_EQ(r.dump(), R"({"id":11,"label":"web","address":"10.0.0.5","protocol":"telnet","notes":"","port":2222,)"
                      R"("username":"root","identity_id":3,"group":"prod","group_id":5,"startup_snippet_id":4,)"
                      R"("tag_ids":[7,8],"jump_host_id":12,"jump_host_label":"bastion","has_wg_config":true})");
}

// Shows the two kinds of unset value: label and notes become empty text, while port, username and
// the ids stay null. The missing protocol becomes "ssh".
TEST(VaultRecords, HostRecordBare) {
  ojson r = host_record(J(R"({"id": 1, "label": null, "address": "a"})"), J("[]"), J("null"));
  EXPECT_EQ(r.dump(), R"({"id":1,"label":"","address":"a","protocol":"ssh","notes":"","port":null,"username":null,)"
                      R"("identity_id":null,"group":null,"group_id":null,"startup_snippet_id":null,"tag_ids":[],)"
                      R"("jump_host_id":null,"jump_host_label":null,"has_wg_config":false})");
  // A jump host with neither label nor address shows no label; settings without identity give nulls.
  ojson host = J(R"({"id": 1, "ssh_config": {"id": 2, "port": null, "wg_config": ""}})");
  // The empty wg_config here must count as none, although the member is present.
  r = host_record(host, J("[]"), J(R"({"id": 3})"));
  EXPECT_EQ(r["jump_host_id"], 3);
  EXPECT_TRUE(r["jump_host_label"].is_null());
  EXPECT_TRUE(r["port"].is_null());
  EXPECT_EQ(r["has_wg_config"], false);
}

// Each of the smaller records is compared as whole text, so order, defaults and left-out secrets
// are checked together.
TEST(VaultRecords, OtherRecords) {
  ojson ident = J(R"({"id": 3, "label": "me", "username": "u", "password": "pw", "is_visible": true,
                       "ssh_key": {"id": 2, "label": "k", "private_key": "PRIV"}})");
  EXPECT_EQ(identity_record(ident).dump(),
            R"({"id":3,"label":"me","username":"u","is_visible":true,"has_password":true,"ssh_key_id":2,"ssh_key_label":"k"})");
  // An empty password gives has_password false, and a missing key gives null for both its id and
  // its label.
  EXPECT_EQ(identity_record(J(R"({"id": 4, "password": "", "is_visible": false})")).dump(),
            R"({"id":4,"label":"","username":"","is_visible":false,"has_password":false,"ssh_key_id":null,"ssh_key_label":null})");
  // Relations stored as ids are answered as ids too.
  EXPECT_EQ(identity_record(J(R"({"id": 4, "ssh_key": 2})"))["ssh_key_id"], 2);

  EXPECT_EQ(group_record(J(R"({"id": 5, "label": "g", "parent_group": {"id": 1, "label": "p"}})")).dump(),
            R"({"id":5,"label":"g","parent_group_id":1})");
  // A top-level group answers null as its parent, and its missing label becomes empty text.
  EXPECT_EQ(group_record(J(R"({"id": 5, "parent_group": null})")).dump(), R"({"id":5,"label":"","parent_group_id":null})");
  EXPECT_EQ(tag_record(J(R"({"id": 6, "label": "t"})")).dump(), R"({"id":6,"label":"t"})");
  EXPECT_EQ(snippet_record(J(R"({"id": 7, "label": "s"})")).dump(), R"({"id":7,"label":"s","script":""})");
  // The rule has no pf_type, label or bound_address, so "L" and two empty texts are expected. The
  // resolved host is reduced to its id, and the ports stay numbers.
  EXPECT_EQ(pfrule_record(J(R"({"id": 8, "host": {"id": 1}, "local_port": 80, "remote_port": 8080, "hostname": "db"})")).dump(),
            R"({"id":8,"label":"","host_id":1,"pf_type":"L","bound_address":"","local_port":80,"hostname":"db","remote_port":8080})");
}

// The output is random, so the test checks what must hold for every draw: length, permitted
// characters and, over many draws, full coverage of the alphabet.
TEST(VaultRecords, PasswordGenerator) {
  auto gen = [](const char* p) { return generate_password(ojson::parse(p)); };
  struct Case {
    const char* params;
    size_t len;
  };
  // Covers both clamping limits and the conversions: " 33 " is read as 33, 12.7 is cut to 12, and
  // text that is no number or a null falls back to 20.
  for (auto c : std::vector<Case>{{"{}", 20}, {R"({"length": 5})", 8}, {R"({"length": 500})", 128},
                                  {R"({"length": 0})", 20}, {R"({"length": "abc"})", 20}, {R"({"length": null})", 20},
                                  {R"({"length": " 33 "})", 33}, {R"({"length": 12.7})", 12}})
    EXPECT_EQ(gen(c.params).size(), c.len) << c.params;

  std::string symbols = PW_SYMBOLS;
  // The count of 82 below is 62 letters and digits plus these 20 symbols. If the symbol list
  // changes, both numbers must change with it.
  ASSERT_EQ(symbols.size(), 20u);
  // Each falsy value switches symbols off, null included, whereas leaving the member out keeps
  // them on.
  for (const char* off : {R"({"symbols": false, "length": 128})", R"({"symbols": 0, "length": 128})",
                          R"({"symbols": "", "length": 128})", R"({"symbols": null, "length": 128})"}) {
    // Each setting yields 20 times 128, or 2560 characters. Nearly a quarter of the full alphabet
    // is symbols, so a switch that was ignored would show up almost surely.
    for (int i = 0; i < 20; ++i)
      for (char c : gen(off)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << off;
  }
  // With symbols every character of the 82-character alphabet shows up over enough draws, and no other.
  std::set<char> seen;
  // 200 passwords of 128 characters make 25600 draws, about 312 for each of the 82 characters, so
  // one missing by chance is practically impossible.
  for (int i = 0; i < 200; ++i)
    for (char c : gen(R"({"length": 128})")) seen.insert(c);
  EXPECT_EQ(seen.size(), 82u);
  // Together with the size check this proves the set is exactly the alphabet: 82 distinct
  // characters, each of them allowed.
  for (char c : seen) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || symbols.find(c) != std::string::npos);
}
