// The PPK reader against PuTTY's published test files (tests/data/ppk-vectors.txt) and against
// files changed line by line to show each refusal.
#include "importers/ppk.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "core/random.hpp"
#include "harness/paths.hpp"
#include "term/ssh/hostkeys.hpp"
#include "importers/key_testing.hpp"

using namespace qv::importers;

using qv::importers::testing::ppk_code;

namespace {

// vectors: the PPK files of the published vector file, by the title of their section.
std::map<std::string, std::string> vectors() {
  std::ifstream in(harness::source_dir() + "/tests/data/ppk-vectors.txt");
  std::map<std::string, std::string> out;
  std::string line, title, body;
  bool in_key = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();  // the file has CR LF line ends
    if (line.rfind("=== ", 0) == 0) {
      title = line;
      in_key = false;
      continue;
    }
    if (line.rfind("PuTTY-User-Key-File-", 0) == 0) in_key = true, body.clear();
    if (!in_key) continue;
    if (line.empty()) {
      out[title] = body;
      in_key = false;
      continue;
    }
    body += line + "\n";
    if (line.rfind("Private-MAC:", 0) == 0) out[title] = body, in_key = false;
  }
  return out;
}

std::string vector_named(const std::string& part) {
  for (auto& [t, b] : vectors())
    if (t.find(part) != std::string::npos) return b;
  ADD_FAILURE() << "no vector " << part;
  return "";
}

const std::string V3_PLAIN = "v3, Encryption: none";
const std::string V3_AES = "v3, Encryption: aes256-cbc";
const std::string V2_PLAIN = "v2, Encryption: none";
const std::string V2_AES = "v2, Encryption: aes256-cbc";
const std::string PASS = "test-passphrase";
// The published key's public blob, hex.
const std::string PUB_HEX =
    "0000000b7373682d65643235353139000000207242b33387688f57ff218bb639f6d9fd213ba54f3100d5b5cb64ca6e85247d56";

std::string unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i < h.size(); i += 2) out += char(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// with_line: the file with the line that begins with `name:` replaced (or removed when text is empty).
std::string with_line(const std::string& file, const std::string& name, const std::string& text) {
  std::istringstream in(file);
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) {
      if (!text.empty()) out += text + "\n";
    } else {
      out += line + "\n";
    }
  }
  return out;
}

// replaced: the file with its first occurrence of `from` replaced by `to`.
std::string replaced(std::string file, const std::string& from, const std::string& to) {
  auto at = file.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) file.replace(at, from.size(), to);
  return file;
}

}  // namespace

TEST(Ppk, PublishedVectorsConvertToTheirKey) {
  struct Case {
    std::string section;
    std::optional<std::string> pass;
  } cases[] = {
      {V3_PLAIN, std::nullopt}, {V3_PLAIN, "ignored"}, {V3_AES, PASS},
      {V2_PLAIN, std::nullopt}, {V2_PLAIN, "ignored"}, {V2_AES, PASS},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.section);
    KeyConversion k = ppk::convert(vector_named(c.section), c.pass);
    EXPECT_EQ(k.key_type, "ssh-ed25519");
    EXPECT_EQ(k.public_openssh, "ssh-ed25519 " + qv::base64_encode(unhex(PUB_HEX)) + " ed25519-key-20200105");
    EXPECT_NE(k.private_pem.find("-----BEGIN OPENSSH PRIVATE KEY-----"), std::string::npos);
    // The written private key loads and holds the same public key.
    auto loaded = qv::term::load_pkey(k.private_pem);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->public_blob(), unhex(PUB_HEX));
  }
}

TEST(Ppk, InspectionOfPublishedVectors) {
  struct Case {
    std::string section;
    int version;
    bool encrypted;
  } cases[] = {{V3_PLAIN, 3, false}, {V3_AES, 3, true}, {V2_PLAIN, 2, false}, {V2_AES, 2, true}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.section);
    auto r = ppk::inspect(vector_named(c.section));
    EXPECT_EQ(r.to_dict(), (ojson{{"version", c.version}, {"key_type", "ssh-ed25519"}, {"encrypted", c.encrypted},
                                  {"supported", true}, {"reason", nullptr}}));
  }
}

TEST(Ppk, RefusalsGiveTheirCodes) {
  const std::string v3 = vector_named(V3_AES), v2 = vector_named(V2_AES), plain3 = vector_named(V3_PLAIN),
                    plain2 = vector_named(V2_PLAIN);
  std::string bad_mac3 = with_line(plain3, "Private-MAC", "Private-MAC: " + std::string(64, '0'));
  std::string bad_mac2 = with_line(plain2, "Private-MAC", "Private-MAC: " + std::string(40, '0'));
  std::string many_lines = with_line(plain3, "Private-Lines", "Private-Lines: 10001");
  struct Case {
    std::string name, file;
    std::optional<std::string> pass;
    std::string code;
  } cases[] = {
      {"v3 wrong passphrase", v3, "wrong", PPK_BAD_PASSPHRASE},
      {"v2 wrong passphrase", v2, "wrong", PPK_BAD_PASSPHRASE},
      {"v3 no passphrase", v3, std::nullopt, PPK_NO_PASSPHRASE},
      {"v2 empty passphrase", v2, "", PPK_NO_PASSPHRASE},
      {"v3 unencrypted, MAC altered", bad_mac3, std::nullopt, PPK_CORRUPT},
      {"v2 unencrypted, MAC altered", bad_mac2, std::nullopt, PPK_CORRUPT},
      {"version 1", with_line(plain2, "PuTTY-User-Key-File-2", "PuTTY-User-Key-File-1: ssh-ed25519"), {}, PPK_UNSUPPORTED},
      {"no algorithm", with_line(plain2, "PuTTY-User-Key-File-2", "PuTTY-User-Key-File-2:"), {}, PPK_UNSUPPORTED},
      {"no header", with_line(plain2, "PuTTY-User-Key-File-2", ""), {}, PPK_UNSUPPORTED},
      {"version not a number", with_line(plain2, "PuTTY-User-Key-File-2", "PuTTY-User-Key-File-x: ssh-ed25519"), {}, PPK_CORRUPT},
      {"10001 private lines", many_lines, {}, PPK_CORRUPT},
      {"private lines not a number", with_line(plain3, "Private-Lines", "Private-Lines: two"), {}, PPK_CORRUPT},
      {"no private block", replaced(with_line(plain3, "Private-Lines", ""), "AAAAIGvv", "Note: AAAAIGvv"), {}, PPK_CORRUPT},
      {"bad Base64", replaced(plain3, "AAAAIGvv", "AAAA*Gvv"), {}, PPK_CORRUPT},
      {"bad Base64 padding", replaced(plain3, "AAAAIGvv", "AAA="), {}, PPK_CORRUPT},
      {"private block altered", replaced(plain3, "AAAAIGvv", "AAAAIGvw"), {}, PPK_CORRUPT},
      {"encrypted block altered", replaced(v3, "amviz4sV", "amviz4sW"), PASS, PPK_BAD_PASSPHRASE},
      {"not UTF-8", plain3 + "Note: \xff\n", {}, PPK_CORRUPT},
      {"unknown cipher", with_line(v3, "Encryption", "Encryption: aes128-ctr"), PASS, PPK_UNSUPPORTED},
      {"Argon2i", with_line(v3, "Key-Derivation", "Key-Derivation: Argon2i"), PASS, PPK_UNSUPPORTED},
      {"Argon2d", with_line(v3, "Key-Derivation", "Key-Derivation: Argon2d"), PASS, PPK_UNSUPPORTED},
      {"no key derivation", with_line(v3, "Key-Derivation", ""), PASS, PPK_UNSUPPORTED},
      {"101 passes", with_line(v3, "Argon2-Passes", "Argon2-Passes: 101"), PASS, PPK_UNSUPPORTED},
      {"0 passes", with_line(v3, "Argon2-Passes", "Argon2-Passes: 0"), PASS, PPK_UNSUPPORTED},
      {"17 lanes", with_line(v3, "Argon2-Parallelism", "Argon2-Parallelism: 17"), PASS, PPK_UNSUPPORTED},
      {"memory below 8 x lanes",
       with_line(with_line(v3, "Argon2-Parallelism", "Argon2-Parallelism: 4"), "Argon2-Memory", "Argon2-Memory: 31"), PASS,
       PPK_UNSUPPORTED},
      {"memory above 1 GiB", with_line(v3, "Argon2-Memory", "Argon2-Memory: 1048577"), PASS, PPK_UNSUPPORTED},
      {"7-byte salt", with_line(v3, "Argon2-Salt", "Argon2-Salt: 37c3911bfefc8c"), PASS, PPK_UNSUPPORTED},
      {"salt not hexadecimal", with_line(v3, "Argon2-Salt", "Argon2-Salt: 37c3911bfefc8c1z"), PASS, PPK_CORRUPT},
      {"no salt", with_line(v3, "Argon2-Salt", ""), PASS, PPK_CORRUPT},
      {"memory not a number", with_line(v3, "Argon2-Memory", "Argon2-Memory: lots"), PASS, PPK_CORRUPT},
      {"private block not whole AES blocks",
       replaced(v2, "4/jKlTgC652oa9HLVGrMjHZw7tj0sKRuZaJPOuLhGTvb25Jzpcqpbi+Uf+y+uo+Z",
                "AAAAIGvvIpl8jyqn8Xufkw6v3FnEGtXF3KWw55AP3/AGEBpY"),
       PASS, PPK_CORRUPT},
      {"DSA (the MAC covers the algorithm name)", with_line(plain2, "PuTTY-User-Key-File-2", "PuTTY-User-Key-File-2: ssh-dss"), {}, PPK_CORRUPT},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ppk_code([&] { ppk::convert(c.file, c.pass); }), c.code);
  }
}

TEST(Ppk, InspectionTellsWhatIsNotSupported) {
  const std::string v3 = vector_named(V3_AES), plain2 = vector_named(V2_PLAIN);
  struct Case {
    std::string name, file, reason;
  } cases[] = {
      {"DSA", with_line(plain2, "PuTTY-User-Key-File-2", "PuTTY-User-Key-File-2: ssh-dss"), "tipo de chave não suportado"},
      {"cipher", with_line(v3, "Encryption", "Encryption: aes128-ctr"), "cifra não suportada"},
      {"Argon2i", with_line(v3, "Key-Derivation", "Key-Derivation: Argon2i"), "KDF do .ppk v3 não suportado"},
      {"Argon2d", with_line(v3, "Key-Derivation", "Key-Derivation: Argon2d"), "KDF do .ppk v3 não suportado"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ppk::inspect(c.file);
    EXPECT_FALSE(r.supported);
    EXPECT_EQ(r.reason, c.reason);
  }
  // An encrypted version-3 file without a Key-Derivation line is taken as Argon2id.
  EXPECT_TRUE(ppk::inspect(with_line(v3, "Key-Derivation", "")).supported);
  EXPECT_EQ(ppk_code([&] { ppk::inspect(with_line(plain2, "PuTTY-User-Key-File-2", "PuTTY-User-Key-File-1: ssh-rsa")); }),
            PPK_UNSUPPORTED);
}

TEST(Ppk, LineEndings) {
  std::string plain3 = vector_named(V3_PLAIN);
  std::string crlf = std::regex_replace(plain3, std::regex("\n"), "\r\n");
  std::string cr = std::regex_replace(plain3, std::regex("\n"), "\r");
  for (const auto& [name, f] : {std::pair{"LF", plain3}, {"CR LF", crlf}, {"CR", cr}}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(f.find(name == std::string("LF") ? "\r" : "\r\r"), std::string::npos);
    EXPECT_EQ(ppk::convert(f).key_type, "ssh-ed25519");
  }
  // An empty line inside a counted block is one of its lines.
  EXPECT_EQ(ppk_code([&] { ppk::convert(std::regex_replace(plain3, std::regex("\n"), "\n\n")); }), PPK_CORRUPT);
}
