// Parsing outside JSON into a tree: bounded nesting, last-wins keys in text order, parser texts.
#include <gtest/gtest.h>

#include "json/parse.hpp"

using namespace corvane;

namespace {

// Builds depth openers around inner and then depth closers. Object levels open with {"k": so each
// one is a valid member. For example, nested(2,'[',']') gives [[1]] and nested(1,'{','}') gives
// {"k":1}.
std::string nested(int depth, char open, char close, std::string_view inner = "1") {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open == '{' ? "{\"k\":" : std::string(1, open);
  s += inner;
  s.append(static_cast<size_t>(depth), close);
  return s;
}

}  // namespace

// 128 levels read and 129 do not. The deep cases are refused whether more text follows, nothing
// follows, or the text never closes.
TEST(ParseBounded, NestingIsRefusedPastTheLimitWhateverFollows) {
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"arrays at the limit", nested(128, '[', ']'), true},
      {"arrays past the limit", nested(129, '[', ']'), false},
      {"objects past the limit", nested(129, '{', '}'), false},
      {"deep value then another key", "{\"a\":" + nested(50000, '[', ']') + ",\"b\":1}", false},
      {"deep value alone", nested(50000, '[', ']'), false},
      {"deep and unterminated", std::string(200000, '['), false},
  };
  for (const auto& c : cases) {
    auto r = json::parse_bounded(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    // Only the long texts are checked for the recursion text; the 129-level cases are shorter than
    // 1000 characters.
    if (!r && c.text.size() > 1000) {
      EXPECT_EQ(r.error(), "recursion limit exceeded") << c.name;
    }
  }
}

TEST(ParseBounded, KeysKeepTextOrderAndTheLastRepeatWins) {
  // The repeated "b" keeps its first position but takes the last value, so it is dumped first
  // holding {"c":2.5}.
  auto r = json::parse_bounded(R"({"b":1,"a":[true,null,"x"],"b":{"c":2.5},"z":-3})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"b":{"c":2.5},"a":[true,null,"x"],"z":-3})");

  std::string many = "{";
  for (int i = 0; i < 200000; ++i) many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  many += "\"k7\":\"last\"}";
  // 200000 distinct keys plus a repeat of k7 still leave 200000 members. The repeat overwrites the
  // value, and the first key is still k0, which shows text order is kept at this size.
  auto big = json::parse_bounded(many);
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ(big->size(), 200000u);
  EXPECT_EQ((*big)["k7"], "last");
  EXPECT_EQ(big->begin().key(), "k0");
}

TEST(ParseBounded, BadTextGetsTheParserText) {
  // The cases are empty text, an unclosed object, a missing value, a trailing comma, a cut-off
  // literal, trailing text and a lone surrogate escape. Each error text must contain "parse
  // error".
  for (std::string_view bad : {"", "{", "{\"a\":}", "[1,]", "nul", "{} x", "\"\\ud800\""}) {
    auto r = json::parse_bounded(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().find("parse error"), std::string::npos) << bad << ": " << r.error();
  }
}
