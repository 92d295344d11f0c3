// Release versions as the update manifest gives them: semantic versions "MAJOR.MINOR.PATCH", optionally
// with a pre-release ("-rc.1") and build metadata ("+abc"), compared by the semantic-versioning order
// (a pre-release sorts before its release; build metadata is ignored).
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::update {

struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated identifiers; empty for a release

  std::strong_ordering operator<=>(const Version& o) const;
  bool operator==(const Version& o) const { return (*this <=> o) == 0; }
};

// nullopt for anything but a well-formed version (no leading zeros, no "v" prefix, no spaces).
std::optional<Version> parse_version(std::string_view text);

}  // namespace corvane::update
