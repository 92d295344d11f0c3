/*
 * Reads and writes the proxy settings record as JSON. read_proxy_config drives a field-indexed
 * record reader; read_proxy_config_json and the FromValue specialisation wrap it for a whole text
 * and for an already parsed value. write_proxy_config_json emits the same six keys.
 * load_proxy_config and save_proxy_config move the record through the settings file proxy.json,
 * and loading falls back to the default record on any failure.
 */
#include "core/proxy.hpp"

#include "json/writer.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace corvane {

namespace {

// Order matters: read_unit_enum returns a position in this array, so 0 maps to Socks5 and 1 to
// Http, and proxy_type_name indexes the array the same way when writing.
constexpr std::string_view kProxyTypes[] = {"socks5", "http"};

// An absent text is written as null rather than left out, so every written record carries all six
// keys.
Json optional_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

}  // namespace

// ---------------------------------------------------------------- ProxyConfig

std::string_view proxy_type_name(ProxyType t) { return kProxyTypes[t == ProxyType::Http ? 1 : 0]; }

json::Res<ProxyType> read_proxy_type(json::Deserializer& d) {
  auto r = d.read_unit_enum(kProxyTypes);
  if (!r) return std::unexpected(std::move(r).error());
  return *r == 1 ? ProxyType::Http : ProxyType::Socks5;
}

json::Res<ProxyConfig> read_proxy_config(json::Deserializer& d) {
  // Each spec's position here is the index the callback below receives, so this table and the
  // switch must be reordered together or values land in the wrong fields.
  static constexpr json::FieldSpec kFields[] = {
      {"enabled", json::Absent::Default}, {"proxy_type", json::Absent::Default},
      {"host", json::Absent::Required},   {"port", json::Absent::Required},
      {"username", json::Absent::None},   {"password", json::Absent::None},
  };
  ProxyConfig c;
  auto r = json::read_record(d, "struct ProxyConfig", kFields, [&](size_t i, json::Deserializer& v) -> json::Res<void> {
    switch (i) {
      case 0: return json::store(c.enabled, v.read_bool());
      case 1: return json::store(c.proxy_type, read_proxy_type(v));
      case 2: return json::store(c.host, v.read_string());
      // The reader bounds the number at UINT16_MAX, so a port such as 70000 is rejected instead of
      // being narrowed into the u16 field.
      case 3: return json::store(c.port, v.read_unsigned(UINT16_MAX, "u16"));
      case 4: return json::store(c.username, json::read_optional_string(v));
      default: return json::store(c.password, json::read_optional_string(v));
    }
  });
  if (!r) return std::unexpected(std::move(r).error());
  return c;
}

// Flattens the reader's error, position included, into the plain text carried by Result.
Result<ProxyConfig> read_proxy_config_json(std::string_view text) {
  auto r = json::parse_text(text, read_proxy_config);
  if (!r) return fail(r.error().text());
  return std::move(*r);
}

Json write_proxy_config_json(const ProxyConfig& c) {
  Json j = Json::object();
  j["enabled"] = c.enabled;
  j["proxy_type"] = std::string(proxy_type_name(c.proxy_type));
  j["host"] = c.host;
  j["port"] = c.port;
  j["username"] = optional_text(c.username);
  j["password"] = optional_text(c.password);
  return j;
}

std::filesystem::path proxy_config_path() { return platform::settings_file("proxy.json"); }

// A missing file, an unreadable file and malformed JSON all yield the default record: disabled,
// socks5, port 1080, empty host, no credentials.
ProxyConfig load_proxy_config() {
  auto path = proxy_config_path();
  if (!platform::file_exists(path)) return {};
  auto text = platform::read_text_file(path);
  if (!text) return {};
  auto c = read_proxy_config_json(*text);
  return c ? std::move(*c) : ProxyConfig{};
}

// Through a temp sibling like every settings file, so a failed write never leaves a short file behind.
Result<void> save_proxy_config(const ProxyConfig& c) {
  return platform::write_settings_file(proxy_config_path(), json::pretty(write_proxy_config_json(c)),
                                       platform::Replace::Atomic);
}

}  // namespace corvane

namespace corvane::json {

// Applies the same field rules as read_proxy_config, but to a value that is already parsed.
std::expected<ProxyConfig, std::string> FromValue<ProxyConfig>::read(const Json& v) {
  auto r = parse_value(v, read_proxy_config);
  if (!r) return std::unexpected(r.error().text());
  return std::move(*r);
}

}  // namespace corvane::json
