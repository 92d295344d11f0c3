/*
 * Splits remote command output into lines, Unicode white space, fields and numbers. space_at
 * recognises White_Space characters directly from their UTF-8 bytes, and trim and fields use it to
 * cut at both ends or between runs. LineReader walks the text without copying, and split_lines
 * collects its lines. The number parsers check the text's form by hand, then hand it to
 * from_chars. Every view returned points into the caller's text and stays valid only while that
 * text does.
 */
#include "monitor/text.hpp"
#include "base/utf8.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace corvane::monitor {
namespace {

// Length of the UTF-8 white-space character at s[i], or 0.
size_t space_at(std::string_view s, size_t i) {
  // Bytes past the end read as 0, so a multibyte sequence cut off at the end of s matches nothing
  // and nothing is read out of bounds.
  auto b = [&](size_t k) { return i + k < s.size() ? static_cast<uint8_t>(s[i + k]) : 0; };
  uint8_t c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  // C2 85 is U+0085 and C2 A0 is U+00A0.
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && b(1) == 0x80) {
    uint8_t d = b(2);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;  // U+2000..200A, 2028, 2029, 202F
  }
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the white-space character that ends at s[end - 1], or 0.
size_t space_before(std::string_view s, size_t end) {
  // A match must end exactly at end. For "a\xC2\xA0" with end 3, length 1 sees a lone 0xA0, which
  // is not space, and length 2 sees C2 A0, so the result is 2.
  for (size_t len = 1; len <= 3 && len <= end; ++len)
    if (space_at(s, end - len) == len) return len;
  return 0;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

bool LineReader::next(std::string_view& line) {
  // Empty text yields no line, and text ending in "\n" yields no empty line after it.
  if (rest_.empty()) return false;
  size_t nl = rest_.find('\n');
  if (nl == std::string_view::npos) {
    // A last line without "\n" keeps any "\r" it ends with.
    line = rest_;
    rest_ = {};
    return true;
  }
  line = rest_.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  rest_.remove_prefix(nl + 1);
  return true;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  LineReader reader(text);
  for (std::string_view line; reader.next(line);) lines.push_back(line);
  return lines;
}

std::string_view strip_cr(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string_view trim(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t n = space_at(s, b);
    if (n == 0) break;
    b += n;
  }
  size_t e = s.size();
  // The scan stops at b, so text made only of white space gives an empty view.
  while (e > b) {
    size_t n = space_before(s, e);
    if (n == 0) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, start = 0;
  bool in_field = false;
  while (i < s.size()) {
    size_t n = space_at(s, i);
    if (n > 0) {
      if (in_field) out.push_back(s.substr(start, i - start));
      in_field = false;
      i += n;
    } else {
      // A non-space byte advances by one, so a multibyte character that is not white space stays
      // whole inside its field.
      if (!in_field) start = i;
      in_field = true;
      ++i;
    }
  }
  if (in_field) out.push_back(s.substr(start));
  return out;
}

std::optional<uint64_t> parse_u64(std::string_view s) {
  // A lone "+" leaves an empty string, and "-1" has a non-digit, so all_digits refuses both.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (!all_digits(s)) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Anything above 2^64-1, such as "18446744073709551616", gives result_out_of_range and is
  // refused.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<uint32_t> parse_u32(std::string_view s) {
  auto v = parse_u64(s);
  if (!v || *v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

std::optional<int32_t> parse_i32(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (!all_digits(s)) return std::nullopt;
  uint64_t mag = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  if (neg) {
    // "-2147483648" has magnitude INT32_MAX + 1, which is allowed. It is negated in 64 bits, so
    // there is no overflow.
    if (mag > uint64_t(INT32_MAX) + 1) return std::nullopt;
    return static_cast<int32_t>(-static_cast<int64_t>(mag));
  }
  if (mag > uint64_t(INT32_MAX)) return std::nullopt;
  return static_cast<int32_t>(mag);
}

std::optional<double> parse_float(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // Check the form by hand; from_chars alone would also take "inf", "nan" and "1e".
  size_t i = 0, digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  // The digits on both sides of the point count together, so ".5" and "5." pass and "." is
  // refused.
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (p != s.data() + s.size()) return std::nullopt;
  // Out of range: too large is refused; too small to represent is a value of about zero.
  if (ec == std::errc::result_out_of_range) {
    size_t e = s.find_first_of("eE");
    // For example, "1e-400" gives 0.0 and "1e400" gives nothing.
    if (e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-') return 0.0;
    return std::nullopt;
  }
  if (ec != std::errc() || !std::isfinite(v)) return std::nullopt;
  return v;
}

uint64_t saturate_u64(double d) {
  // A comparison with NaN is false, so NaN takes this branch too.
  if (!(d > 0)) return 0;  // NaN, zero and negatives
  // This literal is 2^64. Converting a double at or above it to uint64_t is undefined behaviour,
  // so it saturates here first.
  if (d >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(d);
}

}  // namespace corvane::monitor
