// The reader over already parsed trees (command arguments): the same rules, texts without a position.
#include <gtest/gtest.h>

#include <string>

#include "ai/config.hpp"
#include "app/request.hpp"
#include "core/proxy.hpp"
#include "json/reader.hpp"

using namespace corvane;

// from_value reads an already parsed tree with the same rules as the text reader, but its messages
// end with no "at line … column …". Both -1 and 70000 fall outside u16's 0..65535, while "80" and
// 1.5 are type errors.
TEST(JsonReader, ArgumentTreesCarryNoPosition) {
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
  // In a tree, an empty object and a variant whose value is an empty object are both refused for
  // proxy_type; only a null value counts as the unit.
  EXPECT_EQ(err(Json{{"host", "h"}, {"port", 1}, {"proxy_type", Json::object()}}),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(err(Json{{"host", "h"}, {"port", 1}, {"proxy_type", Json{{"http", Json::object()}}}}),
            "invalid type: map, expected unit");
  EXPECT_EQ(err(Json{{"host", "h"}, {"port", 1}, {"proxy_type", 5}}), "invalid type: integer `5`, expected string or map");
  EXPECT_EQ(err(Json(nullptr)), "invalid type: null, expected struct ProxyConfig");
  // The array form allows six positions, so a seventh element is refused by count.
  EXPECT_EQ(err(Json::parse(R"([false,"socks5","h",1,null,null,7])")), "invalid length 7, expected fewer elements in array");
  // Unknown members such as "x" are skipped, and {"http":null} selects Http.
  auto http = json::from_value<ProxyConfig>(Json{{"host", "h"}, {"port", 1}, {"proxy_type", Json{{"http", nullptr}}}, {"x", 1}});
  ASSERT_TRUE(http);
  EXPECT_EQ(http->proxy_type, ProxyType::Http);

  // An empty object gives the default AiConfig, because every member may be absent.
  auto ai = json::from_value<AiConfig>(Json::object());
  ASSERT_TRUE(ai);
  EXPECT_EQ(*ai, AiConfig{});
  EXPECT_EQ(json::from_value<AiConfig>(Json{{"provider_type", "gpt"}}).error(),
            "unknown variant `gpt`, expected one of `openai`, `ollama`, `disabled`");

  // Through the command's argument reader.
  Json reply;
  bool ok = true;
  // Request reports through the callback: k is the success flag and v the reply. On a bad
  // argument, arg<T> returns an empty result after the callback has already received the prefixed
  // error text.
  Request req("proxy_config_set", Json{{"config", {{"host", "h"}}}}, [&](bool k, Json v) {
    ok = k;
    reply = std::move(v);
  });
  EXPECT_FALSE(req.arg<ProxyConfig>("config"));
  EXPECT_FALSE(ok);
  EXPECT_EQ(reply, "invalid args `config` for command `proxy_config_set`: missing field `port`");
}
