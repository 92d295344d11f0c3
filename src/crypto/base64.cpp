/*
 * Encodes bytes as padded or unpadded standard base64 and decodes padded text strictly. A
 * 256-entry reverse table, built at compile time from the alphabet, maps each byte to its 6-bit
 * value or -1. The decoder checks the symbols, then the length and padding, and only then
 * converts. It also rejects nonzero leftover bits in the final group.
 */
#include "crypto/base64.hpp"

#include <array>

namespace corvane::b64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte outside the alphabet, '=' included, maps to -1, which the decoder treats as a bad
// symbol.
constexpr std::array<int8_t, 256> make_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

std::string encode_impl(std::span<const uint8_t> d, bool pad) {
  std::string out;
  // Reserves four characters per started three-byte group; this is exact for padded output and an
  // upper bound for unpadded output.
  out.reserve((d.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= d.size(); i += 3) {
    // Packs three bytes into 24 bits and cuts them into four 6-bit indices; "Man" becomes "TWFu".
    uint32_t v = uint32_t(d[i]) << 16 | uint32_t(d[i + 1]) << 8 | d[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = d.size() - i;
  // One leftover byte gives two symbols and two leftover bytes give three; the missing low bits
  // are zero, which is what the decoder's last-symbol checks expect.
  if (rest == 1) {
    uint32_t v = uint32_t(d[i]) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = uint32_t(d[i]) << 16 | uint32_t(d[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

std::string invalid_symbol(uint8_t c, size_t at) {
  return "Invalid symbol " + std::to_string(c) + ", offset " + std::to_string(at) + ".";
}

}  // namespace

std::string encode(std::span<const uint8_t> data) { return encode_impl(data, true); }
std::string encode_unpadded(std::span<const uint8_t> data) { return encode_impl(data, false); }

std::expected<std::vector<uint8_t>, std::string> decode(std::string_view s) {
  // Count the padding at the end; "=" anywhere else is a bad symbol.
  size_t pad = 0;
  while (pad < s.size() && pad < 2 && s[s.size() - 1 - pad] == '=') ++pad;
  // At most two trailing '=' are counted. A third stays in the body and fails as a symbol: "A==="
  // reports '=' at offset 1.
  size_t body = s.size() - pad;
  for (size_t i = 0; i < body; ++i) {
    if (kTable[static_cast<uint8_t>(s[i])] < 0) return std::unexpected(invalid_symbol(static_cast<uint8_t>(s[i]), i));
  }
  // Length 3, as in "QUJ", gives "Invalid padding"; an unpadded length of 5 gives "Invalid input
  // length.".
  if (s.size() % 4 != 0) {
    if (s.size() % 4 == 1 && pad == 0) return std::unexpected("Invalid input length.");
    return std::unexpected("Invalid padding");
  }
  // With the length a multiple of four, the unpadded body leaves 0, 2 or 3 characters in its last group.
  if (pad > 0 && body % 4 < 2) return std::unexpected(invalid_symbol('=', body));

  std::vector<uint8_t> out;
  out.reserve(body / 4 * 3 + 2);
  size_t i = 0;
  for (; i + 4 <= body; i += 4) {
    uint32_t v = uint32_t(kTable[uint8_t(s[i])]) << 18 | uint32_t(kTable[uint8_t(s[i + 1])]) << 12 |
                 uint32_t(kTable[uint8_t(s[i + 2])]) << 6 | uint32_t(kTable[uint8_t(s[i + 3])]);
    out.push_back(uint8_t(v >> 16));
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
  }
  size_t rest = body - i;
  // Two symbols carry 12 bits, of which 8 form the byte, so the second symbol's low 4 bits must be
  // zero. "QQ==" decodes to 0x41, while "QR==" is rejected because R is 17.
  if (rest == 2) {
    uint32_t a = kTable[uint8_t(s[i])], b = kTable[uint8_t(s[i + 1])];
    if (b & 0x0f) return std::unexpected("Invalid last symbol " + std::to_string(uint8_t(s[i + 1])) + ", offset " + std::to_string(i + 1) + ".");
    out.push_back(uint8_t(a << 2 | b >> 4));
  } else if (rest == 3) {
    uint32_t a = kTable[uint8_t(s[i])], b = kTable[uint8_t(s[i + 1])], c = kTable[uint8_t(s[i + 2])];
    if (c & 0x03) return std::unexpected("Invalid last symbol " + std::to_string(uint8_t(s[i + 2])) + ", offset " + std::to_string(i + 2) + ".");
    out.push_back(uint8_t(a << 2 | b >> 4));
    out.push_back(uint8_t((b & 0x0f) << 4 | c >> 2));
  }
  return out;
}

}  // namespace corvane::b64
