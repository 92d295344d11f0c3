/*
 * Finds an embedded page file by request path and expands it to its full text.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

namespace corvane {

const Asset* find_asset(std::string_view path) {
  // "/app.js?v=2" is looked up as "/app.js".
  if (auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
  if (path.empty() || path == "/") path = "/index.html";
  for (const Asset& a : embedded_assets())
    if (a.path == path) return &a;
  return nullptr;
}

std::optional<std::string> decompress(const Asset& a) {
  // The buffer is exactly the stated size, so a stream decoding to any other length fails.
  std::string out(a.size, '\0');
  size_t n = out.size();
  if (BrotliDecoderDecompress(a.brotli.size(), a.brotli.data(), &n, reinterpret_cast<uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      n != a.size)
    return std::nullopt;
  return out;
}

}  // namespace corvane
