// Standard base64 (RFC 4648 alphabet). The decoder is strict: padding required, trailing bits zero,
// no white space or other characters.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::b64 {

// Padded standard base64.
std::string encode(std::span<const uint8_t> data);
inline std::string encode(std::string_view data) {
  return encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

// Standard alphabet without "=" padding (host-key fingerprints).
std::string encode_unpadded(std::span<const uint8_t> data);

// Strict decoding of padded standard base64; the error is the decoder's description of the fault.
std::expected<std::vector<uint8_t>, std::string> decode(std::string_view text);

}  // namespace corvane::b64
