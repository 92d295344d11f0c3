/*
 * Reads the update manifest JSON through the json reader and parses and prints RFC 3339 dates.
 * read_manifest declares the fields and handles each one by its index. version must pass
 * parse_version, pub_date goes through parse_rfc3339, and platforms goes through read_platforms
 * and read_asset. parse_rfc3339 and render_pub_date also stand on their own, keeping the date as
 * written along with its UTC offset.
 */
#include "update/manifest.hpp"

#include <cstdio>
#include <cstdlib>

#include "json/reader.hpp"

namespace corvane::update {
namespace {

using json::Absent;
using json::Deserializer;
using json::FieldSpec;
using json::Res;

// Reads exactly n decimal digits starting at `at`. For example, ("2024-03", 0, 4) gives 2024. It
// returns false when the digits run past the end or a character is not a digit, and out may then
// hold a partial value.
bool digits(std::string_view s, size_t at, size_t n, unsigned& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1 to 12. parse_rfc3339 checks the month before calling this.
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

Res<PlatformAsset> read_asset(Deserializer& d) {
  // The callback's index i is the position in kFields: 0 is url, 1 is signature. Both fields are
  // required.
  static constexpr FieldSpec kFields[] = {{"url", Absent::Required}, {"signature", Absent::Required}};
  PlatformAsset a;
  auto r = json::read_record(d, "struct PlatformAsset", kFields, [&](size_t i, Deserializer& v) -> Res<void> {
    return i == 0 ? json::store(a.url, v.read_string()) : json::store(a.signature, v.read_string());
  });
  if (!r) return std::unexpected(std::move(r).error());
  return a;
}

Res<std::map<std::string, PlatformAsset>> read_platforms(Deserializer& d) {
  std::map<std::string, PlatformAsset> out;
  // next_key yields an empty optional at the end of the object, which ends the loop.
  auto r = d.read_map("a map", [&](json::MapAccess& m) -> Res<void> {
    for (;;) {
      auto k = m.next_key();
      if (!k) return std::unexpected(std::move(k).error());
      if (!*k) return {};
      auto v = m.next_value();
      if (!v) return std::unexpected(std::move(v).error());
      // A platform named twice refuses the whole manifest with the reader's duplicate-field text.
      if (out.contains(**k)) return std::unexpected((*v)->fix(json::ReadError{json::duplicate_field_text(**k)}));
      auto a = read_asset(**v);
      if (!a) return std::unexpected(std::move(a).error());
      out.emplace(std::move(**k), std::move(*a));
    }
  });
  if (!r) return std::unexpected(std::move(r).error());
  return out;
}

Res<Manifest> read_manifest(Deserializer& d) {
  // The switch below follows this order: 0 version, 1 notes, 2 pub_date, and the default case
  // platforms. Fields marked Default keep the Manifest defaults when absent.
  static constexpr FieldSpec kFields[] = {{"version", Absent::Required},
                                          {"notes", Absent::Default},
                                          {"pub_date", Absent::Default},
                                          {"platforms", Absent::Default}};
  Manifest m;
  auto r = json::read_record(d, "struct Manifest", kFields, [&](size_t i, Deserializer& v) -> Res<void> {
    switch (i) {
      case 0: {
        auto s = v.read_string();
        if (!s) return std::unexpected(std::move(s).error());
        auto ver = parse_version(*s);
        // The manifest keeps both the version text and its parsed form. Only the parsed form is
        // compared by callers.
        if (!ver) return std::unexpected(v.fix(json::ReadError{"invalid version `" + *s + "`"}));
        m.version = std::move(*s);
        m.parsed_version = std::move(*ver);
        return {};
      }
      case 1: return json::store(m.notes, v.read_string());
      case 2: {
        auto s = json::read_optional_string(v);
        if (!s) return std::unexpected(std::move(s).error());
        // An empty optional from read_optional_string leaves pub_date unset, and no date is
        // parsed.
        if (!*s) return {};
        auto date = parse_rfc3339(**s);
        if (!date) return std::unexpected(v.fix(json::ReadError{"invalid pub_date `" + **s + "`"}));
        m.pub_date = *date;
        return {};
      }
      default: return json::store(m.platforms, read_platforms(v));
    }
  });
  if (!r) return std::unexpected(std::move(r).error());
  return m;
}

}  // namespace

std::optional<PubDate> parse_rfc3339(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS
  PubDate d;
  unsigned y = 0;
  // The minimum form "2024-03-01T08:05:00Z" has 20 characters. Checking the size first keeps every
  // fixed index up to 19 inside the text. The date and time separator may be 'T', 't' or a space.
  if (s.size() < 20 || !digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, d.month) || s[7] != '-' ||
      !digits(s, 8, 2, d.day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, d.hour) ||
      s[13] != ':' || !digits(s, 14, 2, d.minute) || s[16] != ':' || !digits(s, 17, 2, d.second))
    return std::nullopt;
  // Exactly four year digits are read, so the year is 0 to 9999 here.
  d.year = y;
  // The day is checked against the month's length: 2023-02-29 is refused, 2024-02-29 is accepted.
  // A second of 60 is refused.
  if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > days_in_month(d.year, d.month) || d.hour > 23 ||
      d.minute > 59 || d.second > 59)
    return std::nullopt;
  size_t i = 19;
  if (s[i] == '.') {
    ++i;
    size_t start = i;
    // The first fraction digit is worth 10^8 ns, so ".25" gives 250000000. After nine digits,
    // scale has fallen to 0, so further digits are read but add nothing.
    uint32_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      d.nanos += static_cast<uint32_t>(s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    // A '.' with no digits after it is malformed.
    if (i == start) return std::nullopt;
  }
  // After the seconds and any fraction, an offset or 'Z' must follow.
  if (i >= s.size()) return std::nullopt;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    unsigned oh = 0, om = 0;
    // "+08:00" gives 28800 seconds and "-05:30" gives -19800. i + 3 is checked before s[i + 3] is
    // read, and digits checks its own bounds.
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) || oh > 23 ||
        om > 59)
      return std::nullopt;
    d.offset_seconds = static_cast<int32_t>(oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    // Skips the sign and "HH:MM".
    i += 6;
  } else {
    return std::nullopt;
  }
  // Any text after the offset refuses the date.
  if (i != s.size()) return std::nullopt;
  return d;
}

std::string render_pub_date(const PubDate& d) {
  // %04lld pads to at least four digits (800 becomes "0800"). A negative year gets its '-' written
  // separately before the padded magnitude.
  char year[32];
  if (d.year < 0)
    std::snprintf(year, sizeof year, "-%04lld", static_cast<long long>(-d.year));
  else
    std::snprintf(year, sizeof year, "%04lld", static_cast<long long>(d.year));
  char frac[16];
  // nanos below 10^9 fits in nine digits. 250000000 becomes "25" after the trailing zeros are
  // trimmed, and 0 becomes "0" because one digit is always kept.
  std::snprintf(frac, sizeof frac, "%09u", static_cast<unsigned>(d.nanos));
  std::string f(frac);
  while (f.size() > 1 && f.back() == '0') f.pop_back();
  int32_t off = d.offset_seconds;
  // The magnitude is split into hours, minutes and seconds, so -19800 is written as "-05:30:00".
  unsigned a = static_cast<unsigned>(std::abs(off));
  char rest[96];
  std::snprintf(rest, sizeof rest, "-%02u-%02u %u:%02u:%02u.%s %c%02u:%02u:%02u", d.month, d.day, d.hour, d.minute,
                d.second, f.c_str(), off < 0 ? '-' : '+', a / 3600, a / 60 % 60, a % 60);
  return std::string(year) + rest;
}

Result<Manifest> parse_manifest(std::string_view text) {
  auto r = json::parse_text(text, read_manifest);
  // The reader's error text follows a fixed prefix, and no other error comes out of this function.
  if (!r) return fail("更新清单无效: " + r.error().text());
  return std::move(*r);
}

}  // namespace corvane::update
