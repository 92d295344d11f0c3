/*
 * Writes and reads the JSON form of a HostEntry. host_entry_to_json builds an ordered object of
 * the eleven members in declaration order. std::visit turns the AuthSpec and ProxyMode variants
 * into objects tagged by "kind" and "mode". The readers go the other way on the project's
 * Deserializer: read_tagged finds the tag, then a ContentDeserializer reads the rest of that
 * object. Errors from a variant body pass through the outer reader's fix before they are returned.
 * connection_field_fault refuses control characters in the three texts used to connect.
 */
#include "core/host.hpp"

#include <nlohmann/json.hpp>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace corvane {
namespace {

// Merges several lambdas into one visitor so std::visit can pick the alternative's overload.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};

// Absent text is written as JSON null, never left out.
Json opt_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// Each alternative becomes an object whose "kind" names it. A password is written as is, a missing
// passphrase as null, and Agent as the tag alone.
Json auth_json(const AuthSpec& a) {
  return std::visit(overloaded{
                        [](const auth::Password& p) { return Json{{"kind", "password"}, {"password", p.password}}; },
                        [](const auth::KeyFile& k) {
                          return Json{{"kind", "key_file"}, {"path", k.path}, {"passphrase", opt_text(k.passphrase)}};
                        },
                        [](const auth::Agent&) { return Json{{"kind", "agent"}}; },
                    },
                    a);
}

// Global and Direct are the tag alone; Custom nests its proxy configuration under "config".
Json proxy_json(const ProxyMode& m) {
  return std::visit(overloaded{
                        [](const proxy_mode::Global&) { return Json{{"mode", "global"}}; },
                        [](const proxy_mode::Direct&) { return Json{{"mode", "direct"}}; },
                        [](const proxy_mode::Custom& c) {
                          return Json{{"mode", "custom"}, {"config", write_proxy_config_json(c.config)}};
                        },
                    },
                    m);
}

}  // namespace

// Tags keep their stored order, and a missing proxy is written as null.
std::string host_entry_to_json(const HostEntry& e) {
  Json tags = Json::array();
  for (const auto& t : e.tags) tags.push_back(t);
  Json j{{"id", e.id.to_string()},
         {"label", e.label},
         {"host", e.host},
         {"port", e.port},
         {"username", e.username},
         {"auth", auth_json(e.auth)},
         {"group", opt_text(e.group)},
         {"tags", std::move(tags)},
         {"notes", e.notes},
         {"proxy", e.proxy ? proxy_json(*e.proxy) : Json(nullptr)},
         {"updated_at", e.updated_at}};
  return json::compact(j);
}

}  // namespace corvane

// ---- reading ----

namespace corvane {


using json::Absent;
using json::ContentDeserializer;
using json::Deserializer;
using json::FieldSpec;
using json::Res;

namespace {

// One required member; the record reader's error is returned unchanged.
Res<auth::Password> read_password(Deserializer& d) {
  static constexpr FieldSpec kFields[] = {{"password"}};
  auth::Password p;
  auto r = json::read_record(d, "struct variant AuthSpec::Password", kFields,
                             [&](size_t, Deserializer& v) { return json::store(p.password, v.read_string()); });
  if (!r) return std::unexpected(std::move(r).error());
  return p;
}

Res<auth::KeyFile> read_key_file(Deserializer& d) {
  // The passphrase may be left out and then reads as none.
  static constexpr FieldSpec kFields[] = {{"path"}, {"passphrase", Absent::None}};
  auth::KeyFile k;
  auto r = json::read_record(d, "struct variant AuthSpec::KeyFile", kFields, [&](size_t i, Deserializer& v) {
    return i == 0 ? json::store(k.path, v.read_string()) : json::store(k.passphrase, json::read_optional_string(v));
  });
  if (!r) return std::unexpected(std::move(r).error());
  return k;
}

Res<proxy_mode::Custom> read_custom(Deserializer& d) {
  static constexpr FieldSpec kFields[] = {{"config"}};
  proxy_mode::Custom c;
  // Read from buffered members, so "proxy_type" may also be {"http": {}}.
  auto r = json::read_record(d, "struct variant ProxyMode::Custom", kFields,
                             [&](size_t, Deserializer& v) { return json::store(c.config, read_proxy_config(v)); });
  if (!r) return std::unexpected(std::move(r).error());
  return c;
}

// read_unsigned refuses values above 65535, so the narrowing cast keeps the value.
Res<uint16_t> read_port(Deserializer& d) {
  auto v = d.read_unsigned(UINT16_MAX, "u16");
  if (!v) return std::unexpected(std::move(v).error());
  return static_cast<uint16_t>(*v);
}

}  // namespace

// The text is read first, then parsed as a UUID; a parse failure is wrapped as a ReadError and
// passed through d.fix.
Res<Uuid> read_uuid(Deserializer& d) {
  auto s = d.read_string("a UUID string");
  if (!s) return std::unexpected(std::move(s).error());
  auto u = Uuid::read(*s);
  if (!u) return std::unexpected(d.fix(json::ReadError{u.error()}));
  return *u;
}

// read_tagged returns the index of "kind" within kVariants and the object's remaining members as
// rest; the body is read from those members.
Res<AuthSpec> read_auth_spec(Deserializer& d) {
  static constexpr std::string_view kVariants[] = {"password", "key_file", "agent"};
  auto t = json::read_tagged(d, "kind", "internally tagged enum AuthSpec", kVariants);
  if (!t) return std::unexpected(std::move(t).error());
  ContentDeserializer body(t->rest);
  switch (t->variant) {
    case 0: {
      auto p = read_password(body);
      if (!p) return std::unexpected(d.fix(std::move(p).error()));
      return AuthSpec(std::move(*p));
    }
    case 1: {
      auto k = read_key_file(body);
      if (!k) return std::unexpected(d.fix(std::move(k).error()));
      return AuthSpec(std::move(*k));
    }
    // Index 2 is "agent"; its body goes through read_empty_variant before an Agent is returned.
    default: {
      auto e = json::read_empty_variant(body, "struct variant AuthSpec::Agent");
      if (!e) return std::unexpected(d.fix(std::move(e).error()));
      return AuthSpec(auth::Agent{});
    }
  }
}

Res<std::optional<ProxyMode>> read_proxy_mode(Deserializer& d) {
  // An explicit null is read as no proxy before any tag lookup.
  auto null = d.read_null();
  if (!null) return std::unexpected(std::move(null).error());
  if (*null) return std::optional<ProxyMode>{};
  static constexpr std::string_view kVariants[] = {"global", "direct", "custom"};
  auto t = json::read_tagged(d, "mode", "internally tagged enum ProxyMode", kVariants);
  if (!t) return std::unexpected(std::move(t).error());
  ContentDeserializer body(t->rest);
  switch (t->variant) {
    case 0:
    // Global and Direct share one path; the index picks both the type name used in errors and the
    // alternative placed in the result.
    case 1: {
      auto e = json::read_empty_variant(body, t->variant == 0 ? "struct variant ProxyMode::Global"
                                                               : "struct variant ProxyMode::Direct");
      if (!e) return std::unexpected(d.fix(std::move(e).error()));
      std::optional<ProxyMode> mode;
      if (t->variant == 0) {
        mode.emplace(proxy_mode::Global{});
      } else {
        mode.emplace(proxy_mode::Direct{});
      }
      return mode;
    }
    default: {
      auto c = read_custom(body);
      if (!c) return std::unexpected(d.fix(std::move(c).error()));
      std::optional<ProxyMode> mode;
      mode.emplace(std::move(*c));
      return mode;
    }
  }
}

// The lambda's case numbers are indexes into kFields, so the two lists must stay in the same
// order. Fields without an Absent mark are required; group and proxy read as none when missing,
// tags and notes as their defaults.
Res<HostEntry> read_host_entry(Deserializer& d) {
  // In the array form all eleven values must be there: updated_at is last and required.
  static constexpr FieldSpec kFields[] = {
      {"id"},    {"label"},   {"host"}, {"port"}, {"username"}, {"auth"}, {"group", Absent::None},
      {"tags", Absent::Default}, {"notes", Absent::Default}, {"proxy", Absent::None}, {"updated_at"}};
  HostEntry h;
  auto r = json::read_record(d, "struct HostEntry", kFields, [&](size_t i, Deserializer& v) -> Res<void> {
    switch (i) {
      case 0: return json::store(h.id, read_uuid(v));
      case 1: return json::store(h.label, v.read_string());
      case 2: return json::store(h.host, v.read_string());
      case 3: return json::store(h.port, read_port(v));
      case 4: return json::store(h.username, v.read_string());
      case 5: return json::store(h.auth, read_auth_spec(v));
      case 6: return json::store(h.group, json::read_optional_string(v));
      // Tags must be a list of strings.
      case 7: return json::store(h.tags, json::read_vec<std::string>(v, [](Deserializer& x) { return x.read_string(); }));
      case 8: return json::store(h.notes, v.read_string());
      case 9: return json::store(h.proxy, read_proxy_mode(v));
      // Index 10 is updated_at, read as an unsigned 64-bit value.
      default: return json::store(h.updated_at, v.read_unsigned(UINT64_MAX, "u64"));
    }
  });
  if (!r) return std::unexpected(std::move(r).error());
  return h;
}

std::expected<HostEntry, std::string> read_host_entry(std::string_view text) {
  // Parses the whole text with the value reader and turns a failure into its error text.
  auto r = json::parse_text(text, [](Deserializer& d) { return read_host_entry(d); });
  if (!r) return std::unexpected(r.error().text());
  return std::move(*r);
}

namespace {
// Flags C0 controls and DEL; bytes 0x80 and up pass, so multibyte UTF-8 text is never flagged.
bool has_control(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}
}  // namespace

// Checks the host, then the user name, then the key file path, returning the first refusal. The
// path is checked only for key-file auth, and an empty string means the entry passed.
std::string connection_field_fault(const HostEntry& entry) {
  if (has_control(entry.host)) return "主机地址不能包含控制字符";
  if (has_control(entry.username)) return "用户名不能包含控制字符";
  if (auto* kf = std::get_if<auth::KeyFile>(&entry.auth); kf && has_control(kf->path)) return "私钥路径不能包含控制字符";
  return {};
}

}  // namespace corvane
