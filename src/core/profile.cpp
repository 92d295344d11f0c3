/*
 * Writes and reads a Profile: its group definitions and its terminal style. profile_to_json builds
 * an ordered object of the groups (each a path and a colour or null) and the terminal fields, with
 * overrides as an object. The readers walk the same shape on the project's JSON Deserializer, and
 * every profile and style member may be left out. read_whole turns a reader's error into its text
 * for the three text entry points. FromValue<Profile> applies the same reader to an already parsed
 * Json value.
 */
#include "core/profile.hpp"

#include <nlohmann/json.hpp>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace corvane {

using Json = nlohmann::ordered_json;

std::string profile_to_json(const Profile& p) {
  Json groups = Json::array();
  // Groups keep their order; a missing colour is written as null.
  for (const auto& g : p.groups) groups.push_back(Json{{"path", g.path}, {"color", g.color ? Json(*g.color) : Json(nullptr)}});
  Json overrides = Json::object();
  // Keys are written in the order the overrides container yields them.
  for (const auto& [k, v] : p.terminal.overrides) overrides[k] = v;
  Json j{{"groups", std::move(groups)},
         {"terminal",
          Json{{"preset", p.terminal.preset},
               {"font_size", p.terminal.font_size},
               {"font_family", p.terminal.font_family},
               {"overrides", std::move(overrides)}}}};
  return json::compact(j);
}

}  // namespace corvane

// ---- reading ----

namespace corvane {

using json::Absent;
using json::Deserializer;
using json::FieldSpec;
using json::Res;

namespace {

// Each group definition must hold a path; a missing colour reads as its default.
Res<GroupDef> read_group_def(Deserializer& d) {
  // An array must hold the path; the colour may be left off.
  static constexpr FieldSpec kFields[] = {{"path"}, {"color", Absent::Default}};
  GroupDef g;
  auto r = json::read_record(d, "struct GroupDef", kFields, [&](size_t i, Deserializer& v) {
    return i == 0 ? json::store(g.path, v.read_string()) : json::store(g.color, json::read_optional_string(v));
  });
  if (!r) return std::unexpected(std::move(r).error());
  return g;
}

// A list of group definitions, each read by read_group_def.
Res<std::vector<GroupDef>> read_groups(Deserializer& d) {
  return json::read_vec<GroupDef>(d, [](Deserializer& x) { return read_group_def(x); });
}

// A later value of a repeated colour key replaces the earlier one.
Res<std::map<std::string, std::string>> read_overrides(Deserializer& d) {
  std::map<std::string, std::string> out;
  // Reads key/value pairs until next_key reports no further key.
  auto r = d.read_map("a map", [&](json::MapAccess& m) -> Res<void> {
    for (;;) {
      auto k = m.next_key();
      if (!k) return std::unexpected(std::move(k).error());
      // An empty key result marks the end of the map.
      if (!*k) return {};
      auto v = m.next_value();
      if (!v) return std::unexpected(std::move(v).error());
      // Every override value must be a string.
      auto s = (*v)->read_string();
      if (!s) return std::unexpected(std::move(s).error());
      // Assigning by key lets a repeated key keep its last value.
      out[std::move(**k)] = std::move(*s);
    }
  });
  if (!r) return std::unexpected(std::move(r).error());
  return out;
}

Res<TerminalStyle> read_style(Deserializer& d) {
  // Each missing member keeps its default from the default-constructed TerminalStyle.
  static constexpr FieldSpec kFields[] = {{"preset", Absent::Default},
                                          {"font_size", Absent::Default},
                                          {"font_family", Absent::Default},
                                          {"overrides", Absent::Default}};
  TerminalStyle t;
  auto r = json::read_record(d, "struct TerminalStyle", kFields, [&](size_t i, Deserializer& v) -> Res<void> {
    switch (i) {
      case 0: return json::store(t.preset, v.read_string());
      case 1: {
        // Font sizes above 65535 are refused by read_unsigned before the cast.
        auto n = v.read_unsigned(UINT16_MAX, "u16");
        if (!n) return std::unexpected(std::move(n).error());
        t.font_size = static_cast<uint16_t>(*n);
        return {};
      }
      case 2: return json::store(t.font_family, v.read_string());
      default: return json::store(t.overrides, read_overrides(v));
    }
  });
  if (!r) return std::unexpected(std::move(r).error());
  return t;
}

Res<Profile> read_profile_value(Deserializer& d) {
  static constexpr FieldSpec kFields[] = {{"groups", Absent::Default}, {"terminal", Absent::Default}};
  Profile p;
  // Index 0 reads the groups list, and index 1 reads the terminal style.
  auto r = json::read_record(d, "struct Profile", kFields, [&](size_t i, Deserializer& v) {
    return i == 0 ? json::store(p.groups, read_groups(v)) : json::store(p.terminal, read_style(v));
  });
  if (!r) return std::unexpected(std::move(r).error());
  return p;
}

// The reader's value type becomes the success type, and a failure becomes the error's text.
template <class F>
auto read_whole(std::string_view text, F read) -> std::expected<typename std::invoke_result_t<F&, Deserializer&>::value_type, std::string> {
  auto r = json::parse_text(text, read);
  if (!r) return std::unexpected(r.error().text());
  return std::move(*r);
}

}  // namespace

// Reads a whole Profile from JSON text.
std::expected<Profile, std::string> read_profile(std::string_view text) {
  return read_whole(text, [](Deserializer& d) { return read_profile_value(d); });
}

// Reads a list of group definitions alone.
std::expected<std::vector<GroupDef>, std::string> read_group_defs(std::string_view text) {
  return read_whole(text, [](Deserializer& d) { return read_groups(d); });
}

// Reads a terminal style alone.
std::expected<TerminalStyle, std::string> read_terminal_style(std::string_view text) {
  return read_whole(text, [](Deserializer& d) { return read_style(d); });
}

}  // namespace corvane

namespace corvane::json {

std::expected<Profile, std::string> FromValue<Profile>::read(const Json& v) {
  // Runs the same reader over an already parsed Json value instead of text.
  auto r = parse_value(v, [](Deserializer& d) { return read_profile_value(d); });
  if (!r) return std::unexpected(r.error().text());
  return std::move(*r);
}

}  // namespace corvane::json
