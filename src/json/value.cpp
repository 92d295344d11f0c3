/*
 * Turns parsed JSON values into typed results, or into error texts in the reader's wording.
 * describe names a value's kind and contents, using debug_quote for strings and float_text for
 * floats. invalid_type and the integer readers wrap that into "invalid type: …, expected …" or
 * "invalid value: …" messages. Each FromValue reader checks the stored kind first and returns the
 * message in std::unexpected rather than converting. The integer readers accept either signed or
 * unsigned storage and check the range against the bounds their caller passes.
 */
#include "json/value.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

namespace corvane::json {

std::string debug_quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string float_text(double d) {
  // NaN and the infinities return early because they have no digits and exponent for the parsing
  // below to split.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  std::string out;
  // The sign is taken off first, including for -0.0, so the digit work sees a positive value and
  // negative zero returns "-0.0".
  if (std::signbit(d)) {
    out = "-";
    d = -d;
  }
  if (d == 0) return out + "0.0";
  char buf[64];
  // With no precision given, scientific to_chars writes the shortest digits that read back to the
  // same double; for example, 1234.5 gives "1.2345e+03".
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));  // "d.ddde+XX"
  size_t epos = sci.find('e');
  std::string digits;
  // Dropping the point leaves the significant digits, so "1.2345" gives "12345".
  for (char c : sci.substr(0, epos))
    if (c != '.') digits += c;
  int exp10 = 0;
  std::string_view et = sci.substr(epos + 1);
  bool neg = !et.empty() && et[0] == '-';
  if (!et.empty() && (et[0] == '-' || et[0] == '+')) et.remove_prefix(1);
  std::from_chars(et.data(), et.data() + et.size(), exp10);
  if (neg) exp10 = -exp10;
  const int length = static_cast<int>(digits.size());
  // kk is the count of digits before the decimal point, and k is how many zeros must follow the
  // digits to reach it. For 1234.5, exp10 = 3, kk = 4, length = 5 and k = -1.
  const int kk = exp10 + 1;  // 10^(kk-1) <= d < 10^kk
  const int k = kk - length;
  // Whole numbers with up to 16 integer digits are written in full with ".0". For 100, digits is
  // "1", kk = 3 and k = 2, giving "100.0".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits + "e" + std::to_string(kk - 1);
  } else {
    out += digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
  }
  return out;
}

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + float_text(v.get<double>()) + "`";
    case Json::value_t::string: return "string " + debug_quote(v.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    // Covers any other value_t, such as binary or discarded values.
    default: return "value";
  }
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

std::expected<bool, std::string> FromValue<bool>::read(const Json& v) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

std::expected<std::string, std::string> FromValue<std::string>::read(const Json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

std::expected<double, std::string> FromValue<double>::read(const Json& v) {
  // is_number is also true for integers, so 5 reads as 5.0; the expected text here is "f64".
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
  return v.get<double>();
}

namespace detail {

// An out-of-range number gives an "invalid value" message, and a non-integer gives an "invalid
// type" one. For example, -1 read as a u16 gives "invalid value: integer `-1`, expected u16",
// while 1.5 gives "invalid type: floating point `1.5`, expected u16".
std::expected<uint64_t, std::string> read_unsigned(const Json& v, uint64_t max, std::string_view name) {
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    if (n > max) return std::unexpected("invalid value: " + describe(v) + ", expected " + std::string(name));
    return n;
  }
  // Signed storage is reached here only when the value is not stored unsigned; a negative value
  // fails before the cast to uint64_t.
  if (v.is_number_integer()) {
    if (v.get<int64_t>() >= 0 && static_cast<uint64_t>(v.get<int64_t>()) <= max) return static_cast<uint64_t>(v.get<int64_t>());
    return std::unexpected("invalid value: " + describe(v) + ", expected " + std::string(name));
  }
  return std::unexpected(invalid_type(v, name));
}

std::expected<int64_t, std::string> read_signed(const Json& v, int64_t min, int64_t max, std::string_view name) {
  // is_number_integer is also true for unsigned storage, so unsigned values are excluded here and
  // handled below.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    int64_t n = v.get<int64_t>();
    if (n < min || n > max) return std::unexpected("invalid value: " + describe(v) + ", expected " + std::string(name));
    return n;
  }
  // Unsigned storage is never negative, so only max is checked; 2^63 read as an i64 exceeds
  // INT64_MAX and is refused.
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    if (n > static_cast<uint64_t>(max)) return std::unexpected("invalid value: " + describe(v) + ", expected " + std::string(name));
    return static_cast<int64_t>(n);
  }
  return std::unexpected(invalid_type(v, name));
}

}  // namespace detail
}  // namespace corvane::json
