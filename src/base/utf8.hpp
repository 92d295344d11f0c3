// UTF-8: the one strict validator, lossy decoding of outside bytes, and Unicode lower-casing.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace corvane {

// Strict UTF-8 check (no overlongs, surrogates or values above U+10FFFF).
bool utf8_valid(std::span<const uint8_t> bytes);
bool utf8_valid(std::string_view text);
// Decodes UTF-8, each invalid sequence becoming U+FFFD.
std::u32string utf8_decode_lossy(std::span<const uint8_t> bytes);
// The bytes as UTF-8 text, each invalid sequence (its maximal valid prefix) replaced by one U+FFFD: for bytes
// from outside (remote file names, command output, error bodies) shown as text.
std::string utf8_lossy(std::string_view bytes);
// The first n code points of valid UTF-8 text (all of it when shorter); outside texts shown in the page
// are cut with it.
std::string utf8_first_code_points(std::string_view text, size_t n);
// Texts of a service (its messages, bodies, the addresses it names) reach the page cut to this many code points.
inline constexpr size_t kServiceTextLimit = 200;
// Appends one code point's UTF-8 bytes.
void append_utf8(std::string& out, char32_t c);

bool is_ascii(std::string_view s);
char ascii_lower(char c);
// Full Unicode lower-casing (not ASCII only) of UTF-8 text.
std::string lower_text(std::string_view text);

}  // namespace corvane
