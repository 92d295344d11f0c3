// Reading typed values out of an already parsed JSON value (command arguments), with the
// reader's error texts ("invalid type: string \"80\", expected u16") and no position.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"

namespace corvane::json {

// What a value is, in the reader's words: "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"x\"", "sequence", "map".
std::string describe(const Json& v);
// A Rust-style debug quoting of a text ("a\"b" -> "\"a\\\"b\"").
std::string debug_quote(const std::string& s);
// A float as the reader words it: shortest round-trip digits, "1.0", "1e20", "1e-7", "-0.0".
std::string float_text(double d);
std::string invalid_type(const Json& v, std::string_view expected);

// Customisation point: records specialise FromValue<T> (see records in src/core and src/vault).
template <class T>
struct FromValue;

template <class T>
std::expected<T, std::string> from_value(const Json& v) {
  return FromValue<T>::read(v);
}

template <>
struct FromValue<Json> {
  static std::expected<Json, std::string> read(const Json& v) { return v; }
};
template <>
struct FromValue<bool> {
  static std::expected<bool, std::string> read(const Json& v);
};
template <>
struct FromValue<std::string> {
  static std::expected<std::string, std::string> read(const Json& v);
};

namespace detail {
std::expected<uint64_t, std::string> read_unsigned(const Json& v, uint64_t max, std::string_view name);
std::expected<int64_t, std::string> read_signed(const Json& v, int64_t min, int64_t max, std::string_view name);
}  // namespace detail

template <>
struct FromValue<uint8_t> {
  static std::expected<uint8_t, std::string> read(const Json& v) { return detail::read_unsigned(v, UINT8_MAX, "u8"); }
};
template <>
struct FromValue<uint16_t> {
  static std::expected<uint16_t, std::string> read(const Json& v) { return detail::read_unsigned(v, UINT16_MAX, "u16"); }
};
template <>
struct FromValue<uint32_t> {
  static std::expected<uint32_t, std::string> read(const Json& v) { return detail::read_unsigned(v, UINT32_MAX, "u32"); }
};
template <>
struct FromValue<uint64_t> {
  static std::expected<uint64_t, std::string> read(const Json& v) { return detail::read_unsigned(v, UINT64_MAX, "u64"); }
};
template <>
struct FromValue<int32_t> {
  static std::expected<int32_t, std::string> read(const Json& v) { return detail::read_signed(v, INT32_MIN, INT32_MAX, "i32"); }
};
template <>
struct FromValue<int64_t> {
  static std::expected<int64_t, std::string> read(const Json& v) { return detail::read_signed(v, INT64_MIN, INT64_MAX, "i64"); }
};
template <>
struct FromValue<double> {
  static std::expected<double, std::string> read(const Json& v);
};

// null reads as empty; anything else as T.
template <class T>
struct FromValue<std::optional<T>> {
  static std::expected<std::optional<T>, std::string> read(const Json& v) {
    if (v.is_null()) return std::optional<T>{};
    auto r = from_value<T>(v);
    if (!r) return std::unexpected(r.error());
    return std::optional<T>(std::move(*r));
  }
};

template <class T>
struct FromValue<std::vector<T>> {
  static std::expected<std::vector<T>, std::string> read(const Json& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) {
      auto r = from_value<T>(e);
      if (!r) return std::unexpected(r.error());
      out.push_back(std::move(*r));
    }
    return out;
  }
};

}  // namespace corvane::json
