// The update manifest served at the updater's address:
//   {"version": "X.Y.Z", "notes": text, "pub_date": RFC 3339 text,
//    "platforms": {"linux-x86_64": {"url": https URL of the executable, "signature": .minisig text}}}
// "notes", "pub_date" and "platforms" may be missing; a platform missing from the map has no update.
// Read strictly: a key twice, a wrong type, a bad version or date, or trailing text refuse the manifest.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "update/version.hpp"

namespace corvane::update {

// A publication time with its UTC offset, as written (not moved to UTC).
struct PubDate {
  int64_t year = 0;
  unsigned month = 1, day = 1, hour = 0, minute = 0, second = 0;
  uint32_t nanos = 0;
  int32_t offset_seconds = 0;
};

// RFC 3339 date-time ("2024-03-01T08:05:00Z", "2024-03-01T16:05:00.25+08:00"); nullopt when malformed
// or out of range. Fractions beyond nanoseconds are cut.
std::optional<PubDate> parse_rfc3339(std::string_view text);

// "2024-03-01 8:05:00.0 +00:00:00": year (4+ digits), month, day, hour without leading zero, minutes,
// seconds, the fraction without trailing zeros (at least one digit), the offset as +/-HH:MM:SS.
std::string render_pub_date(const PubDate& d);

struct PlatformAsset {
  std::string url;
  std::string signature;
};

struct Manifest {
  std::string version;
  Version parsed_version;
  std::string notes;
  std::optional<PubDate> pub_date;
  std::map<std::string, PlatformAsset> platforms;
};

// Errors read "更新清单无效: {reader's text}".
Result<Manifest> parse_manifest(std::string_view text);

}  // namespace corvane::update
