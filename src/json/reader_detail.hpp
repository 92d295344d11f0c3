// Shared by the reader's source files only: its error texts, small parsers and the TRY macro.
#pragma once

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <locale.h>
#include <string>
#include <string_view>

#include "json/reader.hpp"

// Evaluates expr once and, if it holds an error, returns that error moved into std::unexpected
// from the enclosing function, which must therefore return a compatible Res. The do/while(0)
// wrapper lets `TRY(x);` stand as a single statement inside an unbraced if.
#define TRY(expr)                                                   \
  do {                                                              \
    auto try_r_ = (expr);                                           \
    if (!try_r_) return std::unexpected(std::move(try_r_).error()); \
  } while (0)

namespace corvane::json::detail {

// Fixed messages; the text reader gives each one a line and column through error or peek_error.
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidUnicode = "invalid unicode code point";
inline constexpr std::string_view kControlChar = "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kKeyMustBeString = "key must be a string";
inline constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kUnexpectedEndOfHex = "unexpected end of hex escape";
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

inline constexpr int kMaxDepth = 128;

// E.g. invalid_type_text("null", "a boolean") gives "invalid type: null, expected a boolean";
// invalid_value_text has the same shape, for a value of the right kind that is out of range.
inline std::string invalid_type_text(std::string_view what, std::string_view expected) {
  return "invalid type: " + std::string(what) + ", expected " + std::string(expected);
}
inline std::string invalid_value_text(std::string_view what, std::string_view expected) {
  return "invalid value: " + std::string(what) + ", expected " + std::string(expected);
}
// These describe the offending value inside those texts, e.g. unsigned_text(300) gives "integer
// `300`".
inline std::string unsigned_text(uint64_t v) { return "integer `" + std::to_string(v) + "`"; }
inline std::string signed_text(int64_t v) { return "integer `" + std::to_string(v) + "`"; }
inline std::string float_desc(double v) { return "floating point `" + float_text(v) + "`"; }

// Returns the value 0-15 of one hex character in either case, or -1 for anything else; callers
// treat -1 as a bad escape.
inline int hex_digit(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Decimal text -> double, independent of the process locale (the window toolkit sets it).
inline double c_strtod(const std::string& text) {
  // Created once, on the first call, and reused, so strtod_l always takes '.' as the decimal
  // point. No end pointer is requested, so the text must already be a checked number.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return strtod_l(text.c_str(), nullptr, c_locale);
}

// E.g. elements_text(1, "tuple") gives "1 element in tuple", and n = 3 gives "3 elements in
// tuple".
inline std::string elements_text(size_t n, std::string_view where) {
  return std::to_string(n) + (n == 1 ? " element in " : " elements in ") + std::string(where);
}

}  // namespace corvane::json::detail
