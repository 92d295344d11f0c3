// Shared by the JSON reader tests: a case table row, and a small internally tagged union shaped like a
// host entry's auth (with a record holding it and a custom proxy) to exercise read_tagged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/proxy.hpp"
#include "json/reader.hpp"

namespace corvane::test {

using json::Deserializer;

struct Case {
  const char* text;
  const char* error;  // nullptr: reads
};

inline std::string proxy_error(std::string_view text) {
  auto r = read_proxy_config_json(text);
  return r ? std::string() : r.error().message();
}

// ---- a small internally tagged union, shaped like a host entry's auth, to exercise read_tagged ----

struct Auth {
  int kind = -1;  // 0 password, 1 key_file, 2 agent
  std::string password, path;
  std::optional<std::string> passphrase;
};

constexpr std::string_view kKinds[] = {"password", "key_file", "agent"};

inline json::Res<Auth> read_auth(Deserializer& d) {
  auto t = json::read_tagged(d, "kind", "internally tagged enum AuthSpec", kKinds);
  if (!t) return std::unexpected(t.error());
  Auth a;
  a.kind = static_cast<int>(t->variant);
  json::ContentDeserializer body(t->rest);
  json::Res<void> r;
  if (a.kind == 0) {
    static constexpr json::FieldSpec f[] = {{"password"}};
    r = json::read_record(body, "struct variant AuthSpec::Password", f,
                          [&](size_t, Deserializer& v) { return json::store(a.password, v.read_string()); });
  } else if (a.kind == 1) {
    static constexpr json::FieldSpec f[] = {{"path"}, {"passphrase", json::Absent::None}};
    r = json::read_record(body, "struct variant AuthSpec::KeyFile", f, [&](size_t i, Deserializer& v) {
      return i == 0 ? json::store(a.path, v.read_string()) : json::store(a.passphrase, json::read_optional_string(v));
    });
  } else {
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

inline json::Res<Holder> read_holder(Deserializer& d) {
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

inline std::string holder_error(std::string_view text) {
  auto r = json::parse_text(text, read_holder);
  return r ? std::string() : r.error().text();
}

}  // namespace corvane::test
