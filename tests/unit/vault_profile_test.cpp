/*
 * Tests for profile reading, writing and sealing. The reader takes either a keyed object or a
 * positional array at each level and rejects the whole profile on any bad field. The writer emits
 * one compact keyed form that reads back to the same value. Sealing stores the profile encrypted
 * under the nil id, and opening falls back to the default profile whenever the record is missing,
 * unreadable or sealed under a different key.
 */
#include <gtest/gtest.h>

#include "core/profile.hpp"
#include "crypto_support.hpp"
#include "vault/vault.hpp"

namespace corvane {
namespace {

// Keyed objects and positional arrays give equal results; unknown keys are ignored, and whitespace
// around the document is allowed.
TEST(ProfileReader, AcceptedForms) {
  struct Case {
    const char* text;
    Profile want;
  };
  // A default-constructed Profile is the expected result for both "{}" and "[]", so the reader
  // fills every absent field with its default.
  Profile def;
  Profile one_group;
  one_group.groups = {{"prod", std::nullopt}};
  Profile full;
  full.groups = {{"a/b", "#fff"}, {"c", std::nullopt}};
  full.terminal = {"solarized", 15, "Fira Code", {{"background", "#000"}, {"cursor", "#111"}}};
  Profile sized;
  // 0 and 65535 are the extremes accepted for font_size, matching the u16 bound named in the error
  // checked at the end of PartsAndCommandArgument.
  sized.terminal.font_size = 0;
  Profile big = def;
  big.terminal.font_size = 65535;
  // A repeated key inside overrides keeps the later value ("#222"), whereas repeated known fields
  // elsewhere are rejected.
  Profile later = def;
  later.terminal.overrides = {{"background", "#222"}};
  // A positional terminal array may stop early; members past the second keep their defaults.
  Profile arr_term = def;
  arr_term.terminal.preset = "p";
  arr_term.terminal.font_size = 20;
  const Case cases[] = {
      {"{}", def},
      {"[]", def},
      {" \n{}\n ", def},
      {R"({"groups":[{"path":"prod"}]})", one_group},
      {R"({"groups":[["prod"]]})", one_group},
      {R"({"groups":[{"path":"prod","color":null}]})", one_group},
      {R"({"groups":[["prod",null]]})", one_group},
      {R"({"terminal":{"overrides":{"background":"#000","cursor":"#111"},"font_family":"Fira Code","font_size":15,"preset":"solarized"},)"
       R"("groups":[{"color":"#fff","path":"a/b"},["c"]],"x":[1,{"y":2}]})",
       full},
      {R"([[{"path":"a/b","color":"#fff","z":1},{"path":"c"}],["solarized",15,"Fira Code",{"background":"#000","cursor":"#111"}]])", full},
      {R"({"terminal":{"font_size":0}})", sized},
      {R"({"terminal":{"font_size":65535}})", big},
      {R"({"terminal":{"overrides":{"background":"#111","background":"#222"}}})", later},
      {R"({"terminal":["p",20]})", arr_term},
      {R"({"terminal":{"unknown":true,"unknown":false}})", def},
  };
  for (const auto& c : cases) {
    auto r = read_profile(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

// Wrong types, nulls where a string or list is required, non-integer sizes such as 13.0 and 1e1,
// out-of-range sizes, trailing text, extra array members and repeated known fields each fail the
// whole read.
TEST(ProfileReader, AnyFaultFailsTheWholeProfile) {
  const char* cases[] = {
      "",
      "null",
      "5",
      R"("x")",
      "{} x",
      "[[],{},1]",
      R"({"groups":null})",
      R"({"groups":[[]]})",
      R"({"groups":[["a","#f",1]]})",
      R"({"groups":[{"color":"#f"}]})",
      R"({"groups":[{"path":null}]})",
      R"({"groups":[5]})",
      R"({"groups":[{"path":"a","path":"b"}]})",
      R"({"groups":[],"groups":[]})",
      R"({"terminal":null})",
      R"({"terminal":"dark"})",
      R"({"terminal":{"preset":null}})",
      R"({"terminal":{"font_family":null}})",
      R"({"terminal":{"font_size":13.5}})",
      R"({"terminal":{"font_size":13.0}})",
      R"({"terminal":{"font_size":-1}})",
      R"({"terminal":{"font_size":70000}})",
      R"({"terminal":{"font_size":null}})",
      R"({"terminal":{"font_size":1e1}})",
      R"({"terminal":{"overrides":null}})",
      R"({"terminal":{"overrides":{"a":null}}})",
      R"({"terminal":{"overrides":{"a":1}}})",
      R"({"terminal":{"preset":"a","preset":"b"}})",
      R"({"terminal":["p",13,"f",{},5]})",
      R"({"groups":[{"path":"ok"}],"terminal":{"font_size":"13"}})",
  };
  for (const char* c : cases) {
    auto r = read_profile(c);
    EXPECT_FALSE(r) << c;
  }
  // Column 21 is the closing quote of the second "groups" key: the brace is column 1, the first
  // key and colon take columns 2 to 10, "[]," takes 11 to 13, and the second key runs from 14 to
  // 21.
  auto d = read_profile(R"({"groups":[],"groups":[]})");
  EXPECT_EQ(d.error(), "duplicate field `groups` at line 1 column 21");
}

// An absent color is written as an explicit null, and fields appear in a fixed order regardless of
// how they were read.
TEST(ProfileJson, WritesCompactRecord) {
  Profile p;
  p.groups = {{"prod", "#f00"}, {"dev", std::nullopt}};
  p.terminal.overrides = {{"background", "#000"}};
  EXPECT_EQ(profile_to_json(p),
            R"({"groups":[{"path":"prod","color":"#f00"},{"path":"dev","color":null}],)"
            R"("terminal":{"preset":"corvane-dark","font_size":13,"font_family":"","overrides":{"background":"#000"}}})");
  EXPECT_EQ(profile_to_json(default_profile()),
            R"({"groups":[],"terminal":{"preset":"corvane-dark","font_size":13,"font_family":"","overrides":{}}})");
  EXPECT_EQ(*read_profile(profile_to_json(p)), p);
}

// The group and terminal readers parse those parts alone, and from_value applies the same u16
// check to an already-parsed JSON value.
TEST(ProfileReader, PartsAndCommandArgument) {
  auto g = read_group_defs(R"([{"path":"a"},["b","#1"]])");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->size(), 2u);
  EXPECT_EQ((*g)[1].color, "#1");
  auto t = read_terminal_style("{}");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, default_terminal_style());
  auto arg = json::from_value<Profile>(nlohmann::ordered_json::parse(R"({"terminal":{"font_size":20}})"));
  ASSERT_TRUE(arg);
  EXPECT_EQ(arg->terminal.font_size, 20);
  auto bad = json::from_value<Profile>(nlohmann::ordered_json::parse(R"({"terminal":{"font_size":-3}})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid value: integer `-3`, expected u16");
}

// With no profile stored, open_profile returns the default; sealing then creates the record under
// the nil id.
TEST(ProfileSealing, UnderTheNilUuidWithDefaultFallback) {
  crypto_test::TempDir dir;
  auto v = crypto_test::cheap_vault(dir.path / "vault.json");
  EXPECT_EQ(open_profile(v), default_profile());
  Profile p;
  p.groups = {{"x", "#abc"}};
  p.terminal.font_size = 18;
  ASSERT_TRUE(seal_profile(v, p));
  ASSERT_TRUE(v.file.profile);
  EXPECT_TRUE(v.file.profile->id.is_nil());
  EXPECT_EQ(open_profile(v), p);

  // Stored text that cannot be read, or opened, gives the default and stays as it was.
  auto raw = encrypt_entry(v, Uuid::nil(), std::vector<uint8_t>{'{', 'x'});
  v.file.profile = *raw;
  EXPECT_EQ(open_profile(v), default_profile());
  EXPECT_EQ(v.file.profile, *raw);
  // A profile sealed under a different master password cannot be opened with this vault's key and
  // also yields the default.
  auto other = crypto_test::cheap_vault(dir.path / "vault.json", "other", 9);
  ASSERT_TRUE(seal_profile(other, p));
  v.file.profile = other.file.profile;
  EXPECT_EQ(open_profile(v), default_profile());
}

// The vault file comes from a fixture, with its master password taken from the plain-text fixture;
// the second group has no color.
TEST(ProfileSealing, OpensProfileSealedByAnotherImplementation) {
  crypto_test::TempDir dir;
  auto path = dir.path / "vault.json";
  std::ofstream(path) << crypto_test::read_fixture("vault.json");
  auto plain = nlohmann::json::parse(crypto_test::read_fixture("vault.plain.json"));
  auto v = unlock_vault_file(path, plain["master"].get<std::string>());
  ASSERT_TRUE(v);
  auto p = open_profile(*v);
  ASSERT_EQ(p.groups.size(), 2u);
  EXPECT_EQ(p.groups[0].color, "#ff0000");
  EXPECT_FALSE(p.groups[1].color);
  EXPECT_EQ(p.terminal.preset, "solarized");
  EXPECT_EQ(p.terminal.font_size, 15);
  EXPECT_EQ(p.terminal.overrides.at("background"), "#000000");
}

}  // namespace
}  // namespace corvane
