// The strict JSON reader: record rules, error texts and their positions, tree input, and robustness.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ai/config.hpp"
#include "app/request.hpp"
#include "core/proxy.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "sync/settings.hpp"

using namespace corvane;
using corvane::json::Deserializer;

namespace {

// A table row: error is the exact expected message, or nullptr when the text must read.
struct Case {
  const char* text;
  const char* error;  // nullptr: reads
};

// Gives "" when the text reads and the error message otherwise, so a read and a failure can be
// compared as strings.
std::string proxy_error(std::string_view text) {
  auto r = read_proxy_config_json(text);
  return r ? std::string() : r.error().message();
}

// ---- a small internally tagged union, shaped like a host entry's auth, to exercise read_tagged ----

struct Auth {
  // Indexes kKinds. Which of the other fields are filled depends on it, and -1 remains only in a
  // default-built Auth.
  int kind = -1;  // 0 password, 1 key_file, 2 agent
  std::string password, path;
  std::optional<std::string> passphrase;
};

// The position in this array is the variant number read_tagged reports, and read_auth branches on
// it: 0, 1, 2.
constexpr std::string_view kKinds[] = {"password", "key_file", "agent"};

json::Res<Auth> read_auth(Deserializer& d) {
  // read_tagged finds the "kind" member wherever it stands in the object, so it may follow other
  // members. It returns the variant and the remaining members buffered in rest, and the array form
  // ["password","x"] is accepted too.
  auto t = json::read_tagged(d, "kind", "internally tagged enum AuthSpec", kKinds);
  if (!t) return std::unexpected(t.error());
  Auth a;
  a.kind = static_cast<int>(t->variant);
  // The variant's own members are read from that buffer, not from the text, through a
  // ContentDeserializer.
  json::ContentDeserializer body(t->rest);
  json::Res<void> r;
  if (a.kind == 0) {
    static constexpr json::FieldSpec f[] = {{"password"}};
    r = json::read_record(body, "struct variant AuthSpec::Password", f,
                          [&](size_t, Deserializer& v) { return json::store(a.password, v.read_string()); });
  } else if (a.kind == 1) {
    // passphrase is marked Absent::None, so leaving it out gives nullopt, while path is required.
    static constexpr json::FieldSpec f[] = {{"path"}, {"passphrase", json::Absent::None}};
    r = json::read_record(body, "struct variant AuthSpec::KeyFile", f, [&](size_t i, Deserializer& v) {
      return i == 0 ? json::store(a.path, v.read_string()) : json::store(a.passphrase, json::read_optional_string(v));
    });
  } else {
    // Agent has no fields: extra members in the object form are skipped, but any element after the
    // tag in the array form is refused by count.
    r = json::read_empty_variant(body, "struct variant AuthSpec::Agent");
  }
  if (!r) return std::unexpected(r.error());
  return a;
}

// A record holding a tagged union and a custom proxy, like a host entry.
struct Holder {
  Auth auth;
  std::optional<ProxyConfig> proxy;
};

json::Res<Holder> read_holder(Deserializer& d) {
  // auth is required, while config may be absent and then leaves proxy empty.
  static constexpr json::FieldSpec f[] = {{"auth"}, {"config", json::Absent::None}};
  Holder h;
  auto r = json::read_record(d, "struct Holder", f, [&](size_t i, Deserializer& v) -> json::Res<void> {
    if (i == 0) return json::store(h.auth, read_auth(v));
    // A custom proxy is read from the buffered members of its tagged union.
    auto c = v.read_content();
    if (!c) return std::unexpected(c.error());
    json::ContentDeserializer cd(*c);
    return json::store(h.proxy, read_proxy_config(cd));
  });
  if (!r) return std::unexpected(r.error());
  return h;
}

std::string holder_error(std::string_view text) {
  auto r = json::parse_text(text, read_holder);
  // text() is used here, whereas proxy_error uses message(); both texts carry the position when
  // there is one.
  return r ? std::string() : r.error().text();
}

}  // namespace

TEST(JsonReader, ProxyConfigTextCases) {
  // Columns are 1-based and point at the last character read when the error is found. For example,
  // in {"host":"h","port":1,"host":"x"} the second "host" spans columns 22 to 27, so the duplicate
  // is reported at 27, its closing quote. -0, 22.0 and 1e3 are read as floating point, so they are
  // type errors; 1e400 overflows a double.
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
  for (const auto& c : cases) {
    // Each failure message is tagged with the case text.
    SCOPED_TRACE(c.text);
    auto r = read_proxy_config_json(c.text);
    if (!c.error) {
      // On an unexpected failure the message is printed to show why the text did not read.
      EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(JsonReader, ProxyConfigValues) {
  // Member order does not matter and unknown members are skipped.
  auto r = read_proxy_config_json(R"({"extra":1,"password":"p","port":8080,"host":"h","proxy_type":{"http":null},"enabled":true})");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (ProxyConfig{true, ProxyType::Http, "h", 8080, std::nullopt, "p"}));
  // The array form gives the fields by position: enabled, type, host, port, username, password.
  auto a = read_proxy_config_json(R"([true,"http","h",8080,"u",null])");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (ProxyConfig{true, ProxyType::Http, "h", 8080, "u", std::nullopt}));
  // Absent members take their defaults: enabled false and Socks5. Port 0 and an empty host are
  // accepted.
  auto d = read_proxy_config_json(R"({"host":"","port":0})");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (ProxyConfig{false, ProxyType::Socks5, "", 0, std::nullopt, std::nullopt}));
}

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
      EXPECT_EQ(r->model, "\xC3\xA9\xF0\x9F\x98\x80 \"\\/\b\f\n\r\t");
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(JsonReader, AiConfigRules) {
  // {} gives all defaults.
  auto d = read_ai_config_json("{}");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, AiConfig{});
  auto o = read_ai_config_json(R"({"provider_type":"ollama"})");
  ASSERT_TRUE(o);
  EXPECT_EQ(*o, (AiConfig{AiProviderType::Ollama, "", "", "", std::nullopt}));
  // proxy_type may also be a single-member object. An empty system_prompt is kept as a present
  // empty string, distinct from nullopt when the member is absent.
  auto obj = read_ai_config_json(R"({"provider_type":{"ollama":null},"system_prompt":""})");
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->provider_type, AiProviderType::Ollama);
  EXPECT_EQ(obj->system_prompt, std::optional<std::string>(""));

  EXPECT_EQ(read_ai_config_json(R"({"provider_type":"OpenAI"})").error().message(),
            "unknown variant `OpenAI`, expected one of `openai`, `ollama`, `disabled` at line 1 column 25");
  EXPECT_EQ(read_ai_config_json(R"({"base_url":null})").error().message(),
            "invalid type: null, expected a string at line 1 column 16");
  EXPECT_EQ(read_ai_config_json(R"({"model":"a","model":"b"})").error().message(),
            "duplicate field `model` at line 1 column 20");
  EXPECT_EQ(read_ai_config_json(R"({} [])").error().message(), "trailing characters at line 1 column 4");
}

TEST(JsonReader, SyncSettingsNumbers) {
  // 18446744073709551615 is the largest u64, so it reads exactly. The absent server defaults to
  // "".
  auto ok = read_sync_settings_json(R"({"interval_minutes":5000,"last_sync_at":18446744073709551615,"auto_sync":false})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->interval_minutes, 5000u);
  EXPECT_EQ(ok->last_sync_at, UINT64_MAX);
  EXPECT_FALSE(ok->auto_sync);
  EXPECT_EQ(ok->server, "");

  // One more than the u64 maximum no longer fits an integer, so it is read as floating point and
  // refused as a type error. 4294967296 is 2^32, one past the u32 maximum, so it is refused as a
  // value error.
  EXPECT_EQ(read_sync_settings_json(R"({"last_sync_at":18446744073709551616})").error().message(),
            "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 36");
  EXPECT_EQ(read_sync_settings_json(R"({"interval_minutes":4294967296})").error().message(),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 30");
  EXPECT_EQ(read_sync_settings_json(R"({"auto_sync":null})").error().message(),
            "invalid type: null, expected a boolean at line 1 column 17");
  EXPECT_EQ(read_sync_settings_json(R"({"token":"a","token":"b"})").error().message(),
            "duplicate field `token` at line 1 column 20");
}

TEST(JsonReader, TaggedUnions) {
  // The tag may follow other members. Agent skips members it does not use, and the array form puts
  // the tag first. A string in place of the union is refused as the wrong type.
  const Case cases[] = {
      {R"({"auth":{"password":"x","kind":"password"}})", nullptr},
      {R"({"auth":{"kind":"agent","password":1,"x":[{}]}})", nullptr},
      {R"({"auth":{"kind":"key_file","path":"/k","passphrase":null}})", nullptr},
      {R"({"auth":["password","x"]})", nullptr},
      {R"({"auth":{"kind":"password","kind":"agent"}})", "duplicate field `kind` at line 1 column 33"},
      {R"({"auth":{"password":"x"}})", "missing field `kind` at line 1 column 24"},
      {R"({"auth":{"kind":"Password"}})",
       "unknown variant `Password`, expected one of `password`, `key_file`, `agent` at line 1 column 26"},
      {R"({"auth":{"kind":1}})", "invalid type: integer `1`, expected variant identifier at line 1 column 17"},
      // The variant's own members are read from the buffer: their errors take the place after the enclosing record.
      {R"({"auth":{"kind":"password"}})", "missing field `password` at line 1 column 28"},
      {R"({"auth":{"kind":"password"},"x":1})", "missing field `password` at line 1 column 27"},
      {R"({"auth":{"kind":"password","password":"a","password":"b"}})", "duplicate field `password` at line 1 column 58"},
      {R"({"auth":["agent",1]})", "invalid length 1, expected 0 elements in sequence at line 1 column 20"},
      {R"({"auth":[]})", "missing field `kind` at line 1 column 10"},
      {R"({"auth":"password"})", "invalid type: string \"password\", expected internally tagged enum AuthSpec at line 1 column 18"},
      // A proxy inside buffered members also takes an empty object for the variant's unit value.
      {R"({"auth":{"kind":"agent"},"config":{"host":"h","port":1,"proxy_type":{"http":{}}}})", nullptr},
      {R"({"auth":{"kind":"agent"},"config":{"host":"h","port":1,"proxy_type":{}}})",
       "invalid value: map, expected map with a single key at line 1 column 72"},
      {R"({"auth":{"kind":"agent"},"config":{"host":"h","port":70000}})",
       "invalid value: integer `70000`, expected u16 at line 1 column 60"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // holder_error gives "" on success, so the expected side uses "" for rows that must read.
    EXPECT_EQ(holder_error(c.text), c.error ? c.error : "");
  }
  // A full read stores the password variant and the custom proxy, with the buffered {"http":{}}
  // accepted as Http.
  auto h = json::parse_text(R"({"auth":{"password":"x","kind":"password"},"config":{"host":"h","port":1,"proxy_type":{"http":{}}}})", read_holder);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->auth.kind, 0);
  EXPECT_EQ(h->auth.password, "x");
  ASSERT_TRUE(h->proxy);
  EXPECT_EQ(h->proxy->proxy_type, ProxyType::Http);

  // A union at the top level: its body's errors carry no position.
  auto top = json::parse_text(R"({"kind":"key_file"})", read_auth);
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error().text(), "missing field `path`");
}

TEST(JsonReader, NestingLimitAndDeepSkip) {
  // Buffered values nest at most 128 levels deep.
  std::string deep = R"({"kind":"agent","x":)" + std::string(200, '[') + std::string(200, ']') + "}";
  auto r = json::parse_text(deep, read_auth);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "recursion limit exceeded at line 1 column 147");
  // A skipped value may nest as deep as it likes without exhausting the stack.
  std::string skipped = R"({"host":"h","port":1,"x":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
  // Skipping a value that nests 200000 levels deep still reads, while a value that never closes
  // must still fail.
  EXPECT_EQ(proxy_error(skipped), "");
  std::string unclosed = R"({"host":"h","port":1,"x":)" + std::string(100000, '{');
  EXPECT_NE(proxy_error(unclosed), "");
}

TEST(JsonReader, ArgumentTreesCarryNoPosition) {
  // The same tree rules as the text reader, with every message ending without a position.
  auto err = [](const Json& v) {
    auto r = json::from_value<ProxyConfig>(v);
    return r ? std::string() : r.error();
  };
  EXPECT_EQ(err(Json{{"host", "h"}, {"port", 22}}), "");
  EXPECT_EQ(err(Json{{"host", "h"}}), "missing field `port`");
  EXPECT_EQ(err(Json{{"host", "h"}, {"port", 70000}}), "invalid value: integer `70000`, expected u16");
  EXPECT_EQ(err(Json{{"host", "h"}, {"port", -1}}), "invalid value: integer `-1`, expected u16");
  EXPECT_EQ(err(Json{{"host", "h"}, {"port", "80"}}), "invalid type: string \"80\", expected u16");
  EXPECT_EQ(err(Json{{"host", "h"}, {"port", 1.5}}), "invalid type: floating point `1.5`, expected u16");
  EXPECT_EQ(err(Json{{"host", nullptr}, {"port", 1}}), "invalid type: null, expected a string");
  EXPECT_EQ(err(Json{{"host", "h"}, {"port", 1}, {"proxy_type", "SOCKS5"}}),
            "unknown variant `SOCKS5`, expected `socks5` or `http`");
  EXPECT_EQ(err(Json{{"host", "h"}, {"port", 1}, {"proxy_type", Json::object()}}),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(err(Json{{"host", "h"}, {"port", 1}, {"proxy_type", Json{{"http", Json::object()}}}}),
            "invalid type: map, expected unit");
  EXPECT_EQ(err(Json{{"host", "h"}, {"port", 1}, {"proxy_type", 5}}), "invalid type: integer `5`, expected string or map");
  EXPECT_EQ(err(Json(nullptr)), "invalid type: null, expected struct ProxyConfig");
  // A seventh element is refused by count, whereas in text it is refused as trailing characters.
  EXPECT_EQ(err(Json::parse(R"([false,"socks5","h",1,null,null,7])")), "invalid length 7, expected fewer elements in array");
  auto http = json::from_value<ProxyConfig>(Json{{"host", "h"}, {"port", 1}, {"proxy_type", Json{{"http", nullptr}}}, {"x", 1}});
  ASSERT_TRUE(http);
  EXPECT_EQ(http->proxy_type, ProxyType::Http);

  auto ai = json::from_value<AiConfig>(Json::object());
  ASSERT_TRUE(ai);
  EXPECT_EQ(*ai, AiConfig{});
  EXPECT_EQ(json::from_value<AiConfig>(Json{{"provider_type", "gpt"}}).error(),
            "unknown variant `gpt`, expected one of `openai`, `ollama`, `disabled`");

  // Through the command's argument reader.
  Json reply;
  bool ok = true;
  Request req("proxy_config_set", Json{{"config", {{"host", "h"}}}}, [&](bool k, Json v) {
    ok = k;
    reply = std::move(v);
  });
  // The failed read has already replied through the callback with the argument prefix.
  EXPECT_FALSE(req.arg<ProxyConfig>("config"));
  EXPECT_FALSE(ok);
  EXPECT_EQ(reply, "invalid args `config` for command `proxy_config_set`: missing field `port`");
}

TEST(JsonWriter, PrettyAndCompactForms) {
  Json j = Json::object();
  // The string mixes named escapes, control bytes 0x01 and 0x1f, DEL, a two-byte UTF-8 letter and
  // a slash.
  j["s"] = std::string("q\"b\\ \b\f\n\r\t \x01\x1f\x7f \xC3\xA9/");
  j["n"] = 5;
  j["e"] = Json::object();
  j["a"] = Json::array();
  j["l"] = Json::array({1, Json::object({{"k", nullptr}})});
  j["t"] = true;
  EXPECT_EQ(json::pretty(j),
            "{\n"
            "  \"s\": \"q\\\"b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f\x7f \xC3\xA9/\",\n"
            "  \"n\": 5,\n"
            "  \"e\": {},\n"
            "  \"a\": [],\n"
            "  \"l\": [\n"
            "    1,\n"
            "    {\n"
            "      \"k\": null\n"
            "    }\n"
            "  ],\n"
            "  \"t\": true\n"
            "}");
  EXPECT_EQ(json::compact(j),
            "{\"s\":\"q\\\"b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f\x7f \xC3\xA9/\",\"n\":5,\"e\":{},\"a\":[],"
            "\"l\":[1,{\"k\":null}],\"t\":true}");
  // Bytes that are not UTF-8 are replaced instead of throwing.
  EXPECT_EQ(json::compact(Json(std::string("a\xFF"))), "\"a\xEF\xBF\xBD\"");
  // A default ProxyConfig writes port 1080, unset username and password as null, and the proxy
  // type as a plain string.
  EXPECT_EQ(json::compact(write_proxy_config_json(ProxyConfig{})),
            R"({"enabled":false,"proxy_type":"socks5","host":"","port":1080,"username":null,"password":null})");
}

TEST(JsonReader, FloatWording) {
  // Integral values keep a trailing ".0", and -0.0 keeps its sign. Exponent form is used from 1e16
  // up and from 1e-7 down, with no "+" and no leading zeros in the exponent; 1e15 is still written
  // in full.
  EXPECT_EQ(json::float_text(1.5), "1.5");
  EXPECT_EQ(json::float_text(1000.0), "1000.0");
  EXPECT_EQ(json::float_text(-0.0), "-0.0");
  EXPECT_EQ(json::float_text(1e20), "1e20");
  EXPECT_EQ(json::float_text(1e15), "1000000000000000.0");
  EXPECT_EQ(json::float_text(1e16), "1e16");
  EXPECT_EQ(json::float_text(0.001234), "0.001234");
  EXPECT_EQ(json::float_text(1e-7), "1e-7");
  EXPECT_EQ(json::float_text(1.25e-7), "1.25e-7");
}

// Random damage to valid documents must give an answer, never a crash (this runs under ASan too).
TEST(JsonReader, DamagedInputNeverCrashes) {
  // One valid seed for each reader below, including the tagged-union holder and the array form of
  // ProxyConfig.
  const std::string seeds[] = {
      R"({"enabled":true,"proxy_type":{"http":null},"host":"h\u00e9","port":8080,"username":"u","password":null,"x":[1,-2.5e3,{"a":"\ud83d\ude00"}]})",
      R"([false,"socks5","h",1,null,null])",
      R"({"provider_type":"ollama","base_url":"http://x","api_key":"","model":"m","system_prompt":"s\n"})",
      R"({"server":"s","token":"t","interval_minutes":15,"auto_sync":true,"last_sync_at":0})",
      R"({"auth":{"kind":"key_file","path":"p","passphrase":null},"config":{"host":"h","port":1}})",
  };
  // A fixed seed makes every run apply the same edits, so a failure can be repeated.
  std::mt19937 rng(20240611);
  // The alphabet holds JSON punctuation, literal letters, digits, number characters, the
  // byte-order-mark bytes, 0x01 and a space. sizeof minus 1 keeps the terminating NUL out of the
  // draw.
  const char alphabet[] = "{}[]\",:\\ntfu0123456789.eE+-\xEF\xBB\xBF\x01 ";
  for (int iter = 0; iter < 20000; ++iter) {
    std::string s = seeds[iter % std::size(seeds)];
    // Each round makes one to four edits to a fresh copy of a seed.
    int edits = 1 + static_cast<int>(rng() % 4);
    // Edits stop once the text is empty, because rng() % s.size() would divide by zero.
    for (int e = 0; e < edits && !s.empty(); ++e) {
      size_t pos = rng() % s.size();
      char c = alphabet[rng() % (sizeof alphabet - 1)];
      // Replace one byte, insert one, or erase one to three bytes; erase stops at the end of the
      // string when fewer remain.
      switch (rng() % 3) {
        case 0: s[pos] = c; break;
        case 1: s.insert(s.begin() + static_cast<std::ptrdiff_t>(pos), c); break;
        default: s.erase(pos, 1 + rng() % 3); break;
      }
    }
    (void)read_proxy_config_json(s);
    (void)read_ai_config_json(s);
    (void)read_sync_settings_json(s);
    (void)json::parse_text(s, read_holder);
    // With allow_exceptions false, bad text yields a discarded value instead of throwing, so only
    // texts that parse reach from_value.
    if (auto j = Json::parse(s, nullptr, false); !j.is_discarded()) (void)json::from_value<ProxyConfig>(j);
  }
}
