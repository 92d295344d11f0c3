// The appearance profile stored sealed in the vault: group colours and the terminal style.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct GroupDef {
  std::string path;
  std::optional<std::string> color;
  bool operator==(const GroupDef&) const = default;
};

struct TerminalStyle {
  std::string preset = "corvane-dark";
  uint16_t font_size = 13;
  std::string font_family;
  std::map<std::string, std::string> overrides;
  bool operator==(const TerminalStyle&) const = default;
};

struct Profile {
  std::vector<GroupDef> groups;
  TerminalStyle terminal;
  bool operator==(const Profile&) const = default;
};

inline TerminalStyle default_terminal_style() { return {}; }
inline Profile default_profile() { return {}; }

// Compact JSON: {"groups":[{"path":..,"color":..|null}],"terminal":{"preset","font_size","font_family","overrides"}}.
std::string profile_to_json(const Profile& profile);

// Strict readers; errors are the JSON reader's texts with their position.
std::expected<Profile, std::string> read_profile(std::string_view text);
std::expected<std::vector<GroupDef>, std::string> read_group_defs(std::string_view text);
std::expected<TerminalStyle, std::string> read_terminal_style(std::string_view text);

}  // namespace corvane

#include "json/value.hpp"

namespace corvane::json {

// The profile as a command argument: the same rules, errors without position.
template <>
struct FromValue<Profile> {
  static std::expected<Profile, std::string> read(const Json& v);
};

}  // namespace corvane::json
