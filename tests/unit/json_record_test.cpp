// The record helpers: internally tagged unions and their buffered members.
#include <gtest/gtest.h>

#include <string>

#include "core/proxy.hpp"
#include "json/reader.hpp"
#include "json_reader_support.hpp"

using namespace corvane;
using namespace corvane::test;

TEST(JsonReader, TaggedUnions) {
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
    EXPECT_EQ(holder_error(c.text), c.error ? c.error : "");
  }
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
