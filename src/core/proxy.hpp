// The proxy record: proxy.json, proxy_config_set's argument and a host's custom proxy.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"

namespace corvane {

enum class ProxyType { Socks5, Http };

struct ProxyConfig {
  bool enabled = false;
  ProxyType proxy_type = ProxyType::Socks5;
  std::string host;
  uint16_t port = 1080;
  std::optional<std::string> username;
  std::optional<std::string> password;
  bool operator==(const ProxyConfig&) const = default;
};

// ---- ProxyConfig (proxy.json, proxy_config_set's argument, a host's custom proxy) ----

// "socks5" / "http".
std::string_view proxy_type_name(ProxyType t);
// A string naming the variant, or an object with one member whose key names it and whose value is null.
// Read from buffered members (a host entry's custom proxy, Flavor::Content) the value may also be {}.
json::Res<ProxyType> read_proxy_type(json::Deserializer& d);
// host and port required; enabled (false), proxy_type (socks5), username, password (none) optional.
json::Res<ProxyConfig> read_proxy_config(json::Deserializer& d);
// A whole text (proxy.json): the reader's message with its position on failure.
Result<ProxyConfig> read_proxy_config_json(std::string_view text);
// The six keys in field order, absent texts as null (compact when dumped).
Json write_proxy_config_json(const ProxyConfig& c);

std::filesystem::path proxy_config_path();
// proxy.json, or the default on any failure. Never writes.
ProxyConfig load_proxy_config();
// Pretty JSON, written in place; the I/O error's text on failure.
Result<void> save_proxy_config(const ProxyConfig& c);

}  // namespace corvane

namespace corvane::json {

// Command arguments (`config`): the same rules, texts without a position.
template <>
struct FromValue<ProxyConfig> {
  static std::expected<ProxyConfig, std::string> read(const Json& v);
};

}  // namespace corvane::json
