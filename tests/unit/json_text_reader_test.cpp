// The strict JSON reader over text: record rules, error texts and their positions, and robustness.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ai/config.hpp"
#include "core/proxy.hpp"
#include "json/reader.hpp"
#include "json_reader_support.hpp"
#include "sync/settings.hpp"

using namespace corvane;
using namespace corvane::test;

// Each case pairs an input with the exact expected message, or null when it must parse; positions
// are line and column of the last character read, so in `{"host":"h"}` the missing `port` is
// reported at column 12, the closing brace, while empty input reports column 0.
TEST(JsonReader, ProxyConfigTextCases) {
  const Case cases[] = {
      {R"({"host":"h","port":1})", nullptr},
      {" \t\r\n{\"host\":\"h\",\"port\":1}\n\n ", nullptr},
      {R"({"host":"h","port":1,"extra":[1,{"a":null}],"extra":2})", nullptr},
      {R"({"host":"h","port":1,"x":1e400,"y":"\ud800"})", nullptr},  // skipped values are only checked for form
      {R"({"host":"h","port":65535,"proxy_type":{"http":null}})", nullptr},
      {R"([true,"http","h",8080,"u","p"])", nullptr},
      // missing, duplicate
      {R"({"host":"h"})", "missing field `port` at line 1 column 12"},
      {R"({"enabled":true,"host":"10.0.0.1"})", "missing field `port` at line 1 column 34"},
      {R"({"port":1})", "missing field `host` at line 1 column 10"},
      {R"({"host":"h","port":1,"host":"x"})", "duplicate field `host` at line 1 column 27"},
      {"{\n  \"host\": \"h\"\n}", "missing field `port` at line 3 column 1"},
      // what surrounds the value
      {"\xEF\xBB\xBF{\"host\":\"h\",\"port\":1}", "expected value at line 1 column 1"},
      {R"({"host":"h","port":1} x)", "trailing characters at line 1 column 23"},
      {R"({"host":"h","port":1}{})", "trailing characters at line 1 column 22"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"null", "invalid type: null, expected struct ProxyConfig at line 1 column 4"},
      {R"("proxy")", "invalid type: string \"proxy\", expected struct ProxyConfig at line 1 column 7"},
      // wrong types, null included
      {R"({"host":"h","port":"80"})", "invalid type: string \"80\", expected u16 at line 1 column 23"},
      {R"({"host":null,"port":1})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"host":"h","port":1,"enabled":1})", "invalid type: integer `1`, expected a boolean at line 1 column 32"},
      {R"({"host":"h","port":1,"username":5})", "invalid type: integer `5`, expected a string at line 1 column 33"},
      {R"({"host":["h"],"port":1})", "invalid type: sequence, expected a string at line 1 column 8"},
      {"{\n  \"host\": \"h\",\n  \"port\": \"x\"\n}", "invalid type: string \"x\", expected u16 at line 3 column 13"},
      // integers: range, fraction, exponent
      {R"({"host":"h","port":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 24"},
      {R"({"host":"h","port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 21"},
      {R"({"host":"h","port":-0})", "invalid type: floating point `-0.0`, expected u16 at line 1 column 21"},
      {R"({"host":"h","port":22.5})", "invalid type: floating point `22.5`, expected u16 at line 1 column 23"},
      {R"({"host":"h","port":22.0})", "invalid type: floating point `22.0`, expected u16 at line 1 column 23"},
      {R"({"host":"h","port":1e3})", "invalid type: floating point `1000.0`, expected u16 at line 1 column 22"},
      {R"({"host":"h","port":1e400})", "number out of range at line 1 column 24"},
      {R"({"host":"h","port":01})", "invalid number at line 1 column 21"},
      {R"({"host":"h","port":1.})", "invalid number at line 1 column 22"},
      {R"({"host":"h","port":-})", "invalid number at line 1 column 21"},
      // the proxy type: exact lower-case string, or one member whose value is null
      {R"({"host":"h","port":1,"proxy_type":"SOCKS5"})",
       "unknown variant `SOCKS5`, expected `socks5` or `http` at line 1 column 42"},
      {R"({"host":"h","port":1,"proxy_type":{"http":{}}})", "invalid type: map, expected unit at line 1 column 42"},
      {R"({"host":"h","port":1,"proxy_type":{}})", "expected value at line 1 column 36"},
      {R"({"host":"h","port":1,"proxy_type":{"http":null,"socks5":null}})", "expected value at line 1 column 46"},
      {R"({"host":"h","port":1,"proxy_type":{"Http":null}})",
       "unknown variant `Http`, expected `socks5` or `http` at line 1 column 41"},
      {R"({"host":"h","port":1,"proxy_type":5})", "expected value at line 1 column 35"},
      {R"({"host":"h","port":1,"proxy_type":null})", "expected value at line 1 column 35"},
      // syntax
      {R"({"host":"h",})", "trailing comma at line 1 column 13"},
      {R"({"host":"h" "port":1})", "expected `,` or `}` at line 1 column 13"},
      {R"({"host" "h"})", "expected `:` at line 1 column 9"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"host":"h","port":1)", "EOF while parsing an object at line 1 column 20"},
      {R"({"host":"h","port":1,"x":[1,]})", "expected value at line 1 column 29"},
      {R"({"host":"h","port":1,"x":[1 2]})", "expected `,` or `]` at line 1 column 29"},
      {R"({"host":"h","port":1,"x":{"a":1,}})", "key must be a string at line 1 column 33"},
      {R"({"host":"h","port":1,"x":nul})", "expected ident at line 1 column 29"},
      // array form
      {R"([false,"socks5","h",1])", "invalid length 4, expected struct ProxyConfig with 6 elements at line 1 column 22"},
      {R"([false,"socks5","h",1,null,null,7])", "trailing characters at line 1 column 33"},
      {R"([false,"socks5","h",1,null,null,])", "trailing comma at line 1 column 33"},
  };
  // Every case is read through the same text entry point, so only the error wording and its
  // position differ between rows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read_proxy_config_json(c.text);
    // A null error marks a case that must be accepted; the reader's own message is streamed so a
    // wrong rejection shows why.
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    } else {
      // ASSERT stops this case here, so error() is only read from a failed result.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// Checks the decoded fields themselves, not just acceptance, for the object form, the array form
// and the defaults.
TEST(JsonReader, ProxyConfigValues) {
  // Members arrive in arbitrary order and include an unknown `extra`, which is skipped; absent
  // `username` must become an empty optional.
  auto r = read_proxy_config_json(R"({"extra":1,"password":"p","port":8080,"host":"h","proxy_type":{"http":null},"enabled":true})");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (ProxyConfig{true, ProxyType::Http, "h", 8080, std::nullopt, "p"}));
  // The array form fills the fields by position: enabled, proxy type, host, port, username,
  // password, so `null` in the last slot leaves the password empty.
  auto a = read_proxy_config_json(R"([true,"http","h",8080,"u",null])");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (ProxyConfig{true, ProxyType::Http, "h", 8080, "u", std::nullopt}));
  // With only host and port given, enabled defaults to false and the proxy type to Socks5; an
  // empty host and port 0 are still accepted.
  auto d = read_proxy_config_json(R"({"host":"","port":0})");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (ProxyConfig{false, ProxyType::Socks5, "", 0, std::nullopt, std::nullopt}));
}

// All escape forms are exercised in one model string; failing cases point at the offending
// character or at the end of input.
TEST(JsonReader, StringsAndEscapes) {
  const Case cases[] = {
      {R"({"model":"\u00e9\ud83d\ude00 \"\\\/\b\f\n\r\t"})", nullptr},
      {R"({"model":"\ud83d"})", "unexpected end of hex escape at line 1 column 17"},
      {R"({"model":"\ud83d\n"})", "unexpected end of hex escape at line 1 column 18"},
      {R"({"model":"\ude00"})", "lone leading surrogate in hex escape at line 1 column 16"},
      {R"({"model":"\ud83d\u0041"})", "lone leading surrogate in hex escape at line 1 column 22"},
      {R"({"model":"\uZZZZ"})", "invalid escape at line 1 column 16"},
      {R"({"model":"\x"})", "invalid escape at line 1 column 12"},
      {"{\"model\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
      {R"({"model":"abc)", "EOF while parsing a string at line 1 column 13"},
      {R"({"model":"\u12)", "EOF while parsing a string at line 1 column 14"},
      {"{\"model\":\"\xC3\"}", "invalid unicode code point at line 1 column 12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read_ai_config_json(c.text);
    if (!c.error) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      // The escaped surrogate pair must come out as one four-byte UTF-8 sequence and `\/` as a
      // plain slash.
      EXPECT_EQ(r->model, "\xC3\xA9\xF0\x9F\x98\x80 \"\\/\b\f\n\r\t");
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// An empty object yields the default AiConfig, so every field here may be absent.
TEST(JsonReader, AiConfigRules) {
  auto d = read_ai_config_json("{}");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, AiConfig{});
  auto o = read_ai_config_json(R"({"provider_type":"ollama"})");
  ASSERT_TRUE(o);
  EXPECT_EQ(*o, (AiConfig{AiProviderType::Ollama, "", "", "", std::nullopt}));
  // The provider accepts the object form with a null value, and an explicitly empty system prompt
  // stays present rather than becoming the absent value seen above.
  auto obj = read_ai_config_json(R"({"provider_type":{"ollama":null},"system_prompt":""})");
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->provider_type, AiProviderType::Ollama);
  EXPECT_EQ(obj->system_prompt, std::optional<std::string>(""));

  // Variant names match case-sensitively; the column is the closing quote of the rejected name.
  EXPECT_EQ(read_ai_config_json(R"({"provider_type":"OpenAI"})").error().message(),
            "unknown variant `OpenAI`, expected one of `openai`, `ollama`, `disabled` at line 1 column 25");
  // Absence is allowed but an explicit null is not: it is reported as a wrong type for a string.
  EXPECT_EQ(read_ai_config_json(R"({"base_url":null})").error().message(),
            "invalid type: null, expected a string at line 1 column 16");
  EXPECT_EQ(read_ai_config_json(R"({"model":"a","model":"b"})").error().message(),
            "duplicate field `model` at line 1 column 20");
  // Trailing text is reported at its first non-space character, column 4 after `{} `.
  EXPECT_EQ(read_ai_config_json(R"({} [])").error().message(), "trailing characters at line 1 column 4");
}

TEST(JsonReader, SyncSettingsNumbers) {
  // The largest u64 value must read exactly; omitted fields such as `server` default to empty.
  auto ok = read_sync_settings_json(R"({"interval_minutes":5000,"last_sync_at":18446744073709551615,"auto_sync":false})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->interval_minutes, 5000u);
  EXPECT_EQ(ok->last_sync_at, UINT64_MAX);
  EXPECT_FALSE(ok->auto_sync);
  EXPECT_EQ(ok->server, "");

  // One past the u64 maximum no longer reads as an integer and falls back to floating point, so
  // the error is a type error with the float's text rather than a range error.
  EXPECT_EQ(read_sync_settings_json(R"({"last_sync_at":18446744073709551616})").error().message(),
            "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 36");
  // For u32 the value 2^32 still reads as an integer, so it is rejected as an out-of-range value
  // instead.
  EXPECT_EQ(read_sync_settings_json(R"({"interval_minutes":4294967296})").error().message(),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 30");
  EXPECT_EQ(read_sync_settings_json(R"({"auto_sync":null})").error().message(),
            "invalid type: null, expected a boolean at line 1 column 17");
  EXPECT_EQ(read_sync_settings_json(R"({"token":"a","token":"b"})").error().message(),
            "duplicate field `token` at line 1 column 20");
}

// Contrasts buffered values, which are depth-limited, with skipped values, which must be walked
// without recursion.
TEST(JsonReader, NestingLimitAndDeepSkip) {
  // Buffered values nest at most 128 levels deep.
  std::string deep = R"({"kind":"agent","x":)" + std::string(200, '[') + std::string(200, ']') + "}";
  // The `x` member is read into the tagged union's buffer, so its 200 brackets hit the limit.
  auto r = json::parse_text(deep, read_auth);
  ASSERT_FALSE(r);
  // The column points inside the run of opening brackets, well before the 200th, so reading stops
  // as soon as the depth passes the limit.
  EXPECT_EQ(r.error().text(), "recursion limit exceeded at line 1 column 147");
  // A skipped value may nest as deep as it likes without exhausting the stack.
  std::string skipped = R"({"host":"h","port":1,"x":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
  // Here `x` is an unknown member of a plain record and is only skipped, so 200000 levels still
  // succeed.
  EXPECT_EQ(proxy_error(skipped), "");
  // Unclosed deep nesting must end in some error rather than a crash or hang; only a non-empty
  // message is checked.
  std::string unclosed = R"({"host":"h","port":1,"x":)" + std::string(100000, '{');
  EXPECT_NE(proxy_error(unclosed), "");
}

// Fixes how floats are spelled inside error messages.
TEST(JsonReader, FloatWording) {
  EXPECT_EQ(json::float_text(1.5), "1.5");
  EXPECT_EQ(json::float_text(1000.0), "1000.0");
  EXPECT_EQ(json::float_text(-0.0), "-0.0");
  // Whole values keep a `.0` suffix in plain form up to 1e15, while 1e16 and above switch to
  // exponent form with no `+` and no padding.
  EXPECT_EQ(json::float_text(1e20), "1e20");
  EXPECT_EQ(json::float_text(1e15), "1000000000000000.0");
  EXPECT_EQ(json::float_text(1e16), "1e16");
  EXPECT_EQ(json::float_text(0.001234), "0.001234");
  // Small magnitudes switch too: 0.001234 stays plain but 1e-7 is written with a negative
  // exponent.
  EXPECT_EQ(json::float_text(1e-7), "1e-7");
  EXPECT_EQ(json::float_text(1.25e-7), "1.25e-7");
}

// Mutates valid inputs at random and feeds the results to every reader; only termination without a
// crash is checked, results are discarded.
TEST(JsonReader, DamagedInputNeverCrashes) {
  const std::string seeds[] = {
      R"({"enabled":true,"proxy_type":{"http":null},"host":"h\u00e9","port":8080,"username":"u","password":null,"x":[1,-2.5e3,{"a":"\ud83d\ude00"}]})",
      R"([false,"socks5","h",1,null,null])",
      R"({"provider_type":"ollama","base_url":"http://x","api_key":"","model":"m","system_prompt":"s\n"})",
      R"({"server":"s","token":"t","interval_minutes":15,"auto_sync":true,"last_sync_at":0})",
      R"({"auth":{"kind":"key_file","path":"p","passphrase":null},"config":{"host":"h","port":1}})",
  };
  // A fixed seed makes every run produce the same mutated inputs, so a failure can be reproduced.
  std::mt19937 rng(20240611);
  // The alphabet holds JSON punctuation, number and literal letters, the byte-order-mark bytes and
  // a control character; the size minus one excludes the terminating NUL.
  const char alphabet[] = "{}[]\",:\\ntfu0123456789.eE+-\xEF\xBB\xBF\x01 ";
  for (int iter = 0; iter < 20000; ++iter) {
    // Seeds are used in turn, each about 4000 times over the 20000 iterations.
    std::string s = seeds[iter % std::size(seeds)];
    // Between one and four edits are applied to each copy.
    int edits = 1 + static_cast<int>(rng() % 4);
    // The emptiness check stops edits once erasures empty the string, since the position is taken
    // modulo its size.
    for (int e = 0; e < edits && !s.empty(); ++e) {
      size_t pos = rng() % s.size();
      char c = alphabet[rng() % (sizeof alphabet - 1)];
      switch (rng() % 3) {
        case 0: s[pos] = c; break;
        case 1: s.insert(s.begin() + static_cast<std::ptrdiff_t>(pos), c); break;
        // Erasing up to three characters near the end is fine because erase clamps the count to
        // what remains.
        default: s.erase(pos, 1 + rng() % 3); break;
      }
    }
    (void)read_proxy_config_json(s);
    (void)read_ai_config_json(s);
    (void)read_sync_settings_json(s);
    (void)json::parse_text(s, read_holder);
    // Text that the general parser discards as invalid is not converted; only well-formed
    // documents reach the value-based ProxyConfig reader.
    if (auto j = Json::parse(s, nullptr, false); !j.is_discarded()) (void)json::from_value<ProxyConfig>(j);
  }
}
