// Reading the text that remote commands print: lines, Unicode white space, fields and numbers.
//
// Numbers are read by hand, never through the C locale or strtod: an integer is digits only after at most one
// "+", within the width of its field ("-1" never wraps); a float is plain decimal text (digits, one optional
// point, an optional exponent), never "inf", "nan" or hex. Every monitor quantity is non-negative, so a float
// with a "-" is refused too. A field that does not read is the caller's default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::monitor {

// Lines at each "\n", one "\r" before it removed; a final line without "\n" counts, an empty one after the
// last "\n" does not.
std::vector<std::string_view> split_lines(std::string_view text);

// The same lines one at a time, so a long output is never held as a list of them all.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : rest_(text) {}
  bool next(std::string_view& line);

 private:
  std::string_view rest_;
};

// Every trailing "\r" removed (the probe's lines).
std::string_view strip_cr(std::string_view line);

// White space (Unicode White_Space) removed at both ends.
std::string_view trim(std::string_view s);

// The pieces between runs of white space, empty pieces dropped.
std::vector<std::string_view> fields(std::string_view s);

std::optional<uint64_t> parse_u64(std::string_view s);
std::optional<uint32_t> parse_u32(std::string_view s);
// Optional "+" or "-", then digits, within 32 bits signed.
std::optional<int32_t> parse_i32(std::string_view s);
// Non-negative decimal: optional "+", digits with at most one ".", at least one digit, optional exponent
// ("e" or "E", optional sign, digits). Refused when the value is not finite.
std::optional<double> parse_float(std::string_view s);

// A double as unsigned 64-bit: NaN and negatives give 0, values at or above 2^64 the largest value,
// everything else truncated toward zero.
uint64_t saturate_u64(double d);

}  // namespace corvane::monitor
