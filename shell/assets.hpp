// The embedded asset table (generated at build time) and access to its entries.
#pragma once
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qvshell {

struct Asset {
  const char* path;        // "/index.html", "/assets/..."; internal entries have no leading slash
  const char* mime;
  const unsigned char* data;  // Brotli-compressed
  size_t size;
  size_t original_size;
  const char* sha256_b64;  // of the original bytes
};

std::span<const Asset> asset_table();

// find_asset: the entry with this key, if any.
const Asset* find_asset(std::string_view key);
// page_asset: what the custom scheme serves for a request path (query and fragment removed);
// unknown paths fall back to "/index.html". Internal entries are never served.
const Asset* page_asset(std::string_view path);
// decompress: the entry's original bytes (none if the data is damaged).
std::optional<std::string> decompress(const Asset& a);

}  // namespace qvshell
