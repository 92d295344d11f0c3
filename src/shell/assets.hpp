// The page files carried inside the executable, Brotli-compressed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane {

struct Asset {
  std::string_view path;  // "/index.html"
  std::string_view mime;
  std::span<const unsigned char> brotli;
  size_t size;  // decompressed size
};

std::span<const Asset> embedded_assets();
// "/" maps to "/index.html"; a query or fragment is ignored. Null when there is no such file.
const Asset* find_asset(std::string_view path);
std::optional<std::string> decompress(const Asset& a);

}  // namespace corvane
