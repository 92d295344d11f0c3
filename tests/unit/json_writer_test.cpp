// The JSON writers: pretty and compact forms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/proxy.hpp"
#include "json/writer.hpp"

using namespace corvane;

// Builds one object that holds every value kind, so both writers are checked on the same input.
// The string holds a quote, a backslash, each short escape, control bytes, DEL, a multi-byte UTF-8
// sequence and a slash.
TEST(JsonWriter, PrettyAndCompactForms) {
  Json j = Json::object();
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
  // Compact form uses the same escaping as the pretty form, with no spaces or newlines.
  EXPECT_EQ(json::compact(j),
            "{\"s\":\"q\\\"b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f\x7f \xC3\xA9/\",\"n\":5,\"e\":{},\"a\":[],"
            "\"l\":[1,{\"k\":null}],\"t\":true}");
  // Bytes that are not UTF-8 are replaced instead of throwing.
  EXPECT_EQ(json::compact(Json(std::string("a\xFF"))), "\"a\xEF\xBF\xBD\"");
  // A default ProxyConfig fixes the field order and shows that absent credentials are written as
  // null, not as empty strings.
  EXPECT_EQ(json::compact(write_proxy_config_json(ProxyConfig{})),
            R"({"enabled":false,"proxy_type":"socks5","host":"","port":1080,"username":null,"password":null})");
}

// compact() writes plain strings itself and leaves the rest to the library: the text must not change.
TEST(JsonWriter, CompactMatchesTheLibrarysForm) {
  // The cases are a long string of base64-like characters, escapes at the very end, a lone bad
  // lead byte, the empty string, nested objects with an escape inside a key, mixed number kinds
  // and the largest unsigned 64-bit value.
  const std::vector<Json> cases = {
      Json(std::string(10000, 'A') + "+/="),
      Json(std::string("ends with a quote\"")),
      Json(std::string("back\\slash")),
      Json(std::string("tab\tand\x01")),
      Json(std::string("del\x7f")),
      Json(std::string("caf\xC3\xA9 \xE4\xB8\xAD")),
      Json(std::string("bad \xC3 byte")),
      Json(std::string()),
      Json::object({{"event", "pty-data"}, {"payload", Json::object({{"id", 7}, {"data", "aGk="}})}}),
      Json::object({{"k\"ey", Json::array({1.5, -3, nullptr, false, Json::array(), Json::object()})}}),
      Json(18446744073709551615ull),
  };
  // The reference text is the library's dump with no indent and error_handler_t::replace, which is
  // the same lossy handling compact() applies.
  for (const auto& c : cases) EXPECT_EQ(json::compact(c), c.dump(-1, ' ', false, Json::error_handler_t::replace));
}
