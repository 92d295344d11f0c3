/*
 * Checks, decodes and re-encodes UTF-8, lowercases text and cuts prefixes by code point. One
 * decoder, decode_one, drives validation and both lossy paths. It accepts only shortest-form
 * sequences up to U+10FFFF without surrogates, and turns each bad sequence into a single U+FFFD.
 * Lowercasing stays byte-wise for pure ASCII and otherwise uses ICU's root-locale rules.
 */
#include "base/utf8.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace corvane {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one character at `i`; on an invalid sequence returns U+FFFD and skips its maximal valid prefix.
char32_t decode_one(std::span<const uint8_t> s, size_t& i, bool& bad) {
  uint8_t b = s[i];
  if (b < 0x80) {
    ++i;
    return b;
  }
  size_t need;
  char32_t cp;
  // The allowed range of the next continuation byte; the lead byte may narrow it for the first
  // continuation only.
  uint8_t lo = 0x80, hi = 0xBF;
  // Leads 0xC0 and 0xC1 fall through to the error branch, since they could only start overlong
  // two-byte forms.
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1, cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2, cp = b & 0x0F;
    // E0 bars overlong three-byte forms, and ED bars the surrogate range D800 to DFFF.
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3, cp = b & 0x07;
    // F0 bars overlong four-byte forms, and F4 caps the result at U+10FFFF.
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    ++i;
    bad = true;
    return kReplacement;
  }
  ++i;
  for (size_t k = 0; k < need; ++k) {
    // The offending byte is not consumed, so the caller decodes it afresh; e.g. E2 82 41 yields
    // U+FFFD then 'A'.
    if (i >= s.size() || s[i] < lo || s[i] > hi) {
      bad = true;
      return kReplacement;
    }
    cp = (cp << 6) | (s[i] & 0x3F);
    ++i;
    // Only the first continuation byte has the narrowed range; the rest take the full 80 to BF.
    lo = 0x80, hi = 0xBF;
  }
  return cp;
}

}  // namespace

// Encodes by value range into one to four bytes; e.g. U+00E9 becomes C3 A9 (0xC0|3, 0x80|0x29).
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool utf8_valid(std::span<const uint8_t> bytes) {
  bool bad = false;
  // Scanning stops at the first bad sequence; ASCII bytes skip the decoder.
  for (size_t i = 0; i < bytes.size() && !bad;) {
    if (bytes[i] < 0x80) {
      ++i;
      continue;
    }
    decode_one(bytes, i, bad);
  }
  return !bad;
}

std::u32string utf8_decode_lossy(std::span<const uint8_t> bytes) {
  std::u32string out;
  // Code points never outnumber bytes, so this reserve is enough for any input.
  out.reserve(bytes.size());
  bool bad = false;
  for (size_t i = 0; i < bytes.size();) out.push_back(decode_one(bytes, i, bad));
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  std::span<const uint8_t> s(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  // Valid input is returned as a plain copy; only invalid input is rebuilt.
  if (utf8_valid(s)) return std::string(bytes);
  std::string out;
  // A U+FFFD takes three bytes yet may replace a single byte, so the output can outgrow the input;
  // the reserve is only a starting size.
  out.reserve(bytes.size() + 8);
  bool bad = false;
  for (size_t i = 0; i < s.size();) append_utf8(out, decode_one(s, i, bad));
  return out;
}

bool utf8_valid(std::string_view text) {
  return utf8_valid(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower_text(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
  }
  // The whole text goes to ICU as one piece whose length is cast to int32_t.
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Counts lead bytes (anything not 10xxxxxx) and stops at lead number n+1, so a character is never
// split; e.g. "héllo" with n=2 stops at 'l' and gives "hé". Text with n or fewer code points comes
// back whole.
std::string utf8_first_code_points(std::string_view text, size_t n) {
  size_t i = 0;
  for (size_t seen = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen++ == n) break;
  }
  return std::string(text.substr(0, i));
}

}  // namespace corvane
