/*
 * Finds entries in the embedded table by linear scan and inflates them with Brotli; a returned
 * pointer refers to the table itself.
 */
#include "assets.hpp"

#include <brotli/decode.h>

namespace qvshell {

const Asset* find_asset(std::string_view key) {
  for (const Asset& a : asset_table())
    if (key == a.path) return &a;
  return nullptr;
}

const Asset* page_asset(std::string_view path) {
  auto cut = path.find_first_of("?#");
  if (cut != std::string_view::npos) path = path.substr(0, cut);
  if (path.empty() || path == "/") path = "/index.html";
  // A path without a leading slash skips the lookup, so asking for an internal key yields the
  // index page.
  if (path.front() == '/')
    if (const Asset* a = find_asset(path)) return a;
  return find_asset("/index.html");
}

std::optional<std::string> decompress(const Asset& a) {
  std::string out(a.original_size, '\0');
  size_t n = out.size();
  // n enters as buffer capacity and returns as bytes written, so short output fails too.
  if (BrotliDecoderDecompress(a.size, a.data, &n, reinterpret_cast<uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      n != a.original_size)
    return std::nullopt;
  return out;
}

}  // namespace qvshell
