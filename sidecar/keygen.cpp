/*
 * Builds and reads public-key lines of the form type, base64 blob, comment, and sums up a stored
 * key as a JSON record. For a record the line is split, its second part decoded and the blob
 * hashed into a fingerprint; a line that fails on the way still gives a record, with an empty
 * fingerprint. The functions share no state.
 */
#include "keygen.hpp"

#include <openssl/sha.h>

#include <vector>


#include "core/pyrules.hpp"
#include "core/random.hpp"

namespace qv::keygen {

namespace {


// Works on code points, so a multi-byte character is not cut apart. Runs of spaces and spaces at
// either end give no empty parts.
std::vector<std::string> split_ws(std::string_view line) {
  std::vector<std::string> out;
  std::string cur;
  for (char32_t c : to_u32(line)) {
    if (is_unicode_space(c)) {
      if (!cur.empty()) out.push_back(std::move(cur)), cur.clear();
    } else {
      cur += from_u32(std::u32string(1, c));
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

int b64val(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// Skips characters outside the alphabet and stops at complete padding, ignoring what follows.
// "TQ==" gives "M" and true; "TQ" without padding gives false, though out already holds "M".
// Callers must therefore go by the result, not by out.
bool b64decode_lenient(std::string_view text, std::string& out) {
  out.clear();
  int quad = 0, pads = 0;
  unsigned left = 0;
  for (char c : text) {
    if (c == '=') {
      // pads grows only once two characters of the group are in, because of the short circuit; an
      // earlier "=" is ignored.
      if (quad >= 2 && quad + ++pads >= 4) return true;
      continue;
    }
    int v = b64val(c);
    if (v < 0) continue;
    pads = 0;
    // left carries the bits not yet written: six after the first character of a group, four after
    // the second, two after the third.
    switch (quad) {
      case 0: left = unsigned(v); quad = 1; break;
      case 1: out += char((left << 2) | (unsigned(v) >> 4)); left = unsigned(v) & 0xf; quad = 2; break;
      case 2: out += char((left << 4) | (unsigned(v) >> 2)); left = unsigned(v) & 0x3; quad = 3; break;
      default: out += char((left << 6) | unsigned(v)); quad = 0; break;
    }
  }
  return quad == 0;
}

// The 32 digest bytes take 44 base64 characters with one "=" at the end; it is cut off, as in the
// form OpenSSH prints, leaving 43.
std::string blob_fingerprint(std::string_view blob) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(blob.data()), blob.size(), d);
  std::string s = base64_encode(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
  while (!s.empty() && s.back() == '=') s.pop_back();
  return "SHA256:" + s;
}

std::string pub_line(std::string_view type_name, std::string_view blob, std::string_view comment) {
  std::string line = std::string(type_name) + " " + base64_encode(blob);
  std::string c = strip(comment);
  if (!c.empty()) line += " " + c;
  return line;
}

// With fewer than two parts blob is left as it was; after a failed decode it may hold a partial
// result.
bool public_line_blob(std::string_view line, std::string& blob) {
  auto parts = split_ws(line);
  if (parts.size() < 2) return false;
  return b64decode_lenient(parts[1], blob);
}

std::string key_type_of_line(std::string_view line) {
  auto parts = split_ws(line);
  if (parts.empty()) return "?";
  const std::string& t = parts[0];
  // Matched by prefix because the curve is part of the name: "ecdsa-sha2-nistp256" gives "ecdsa".
  if (t.rfind("ecdsa-", 0) == 0) return "ecdsa";
  if (t == "ssh-ed25519") return "ed25519";
  if (t == "ssh-rsa") return "rsa";
  if (t == "ssh-dss") return "dsa";
  return t;
}

// Accepts any JSON value: a field that is missing or not a string counts as empty, and id is
// copied with whatever type it has. Other fields of the key are not carried into the record.
ojson key_record(const ojson& key) {
  auto get_text = [&](const char* k) -> std::string {
    if (!key.is_object() || !key.contains(k) || !key[k].is_string()) return "";
    return key[k].get<std::string>();
  };
  std::string line = get_text("public_key");
  std::string blob, fp;
  if (public_line_blob(line, blob)) fp = blob_fingerprint(blob);
  ojson r = ojson::object();
  r["id"] = key.is_object() && key.contains("id") ? key["id"] : ojson(nullptr);
  r["label"] = get_text("label");
  r["public_key"] = line;
  r["fingerprint"] = fp;
  r["type"] = key_type_of_line(line);
  return r;
}

}  // namespace qv::keygen
