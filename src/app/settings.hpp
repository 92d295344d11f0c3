// The shell's settings files: the settings folder, proxy.json and ai.json.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "app/error.hpp"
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

enum class AiProviderType { OpenAI, Ollama, Disabled };

struct AiConfig {
  AiProviderType provider_type = AiProviderType::Disabled;
  std::string base_url;
  std::string api_key;
  std::string model;
  std::optional<std::string> system_prompt;
  bool operator==(const AiConfig&) const = default;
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

// ---- AiConfig (ai.json, ai_config_set's argument) ----

// "openai" / "ollama" / "disabled" (also what ai_status reports).
std::string_view ai_provider_name(AiProviderType t);
// "OpenAI" / "Ollama" / "Disabled".
std::string_view ai_provider_display_name(AiProviderType t);
json::Res<AiProviderType> read_ai_provider_type(json::Deserializer& d);
// Every key optional: "{}" is the default config.
json::Res<AiConfig> read_ai_config(json::Deserializer& d);
Result<AiConfig> read_ai_config_json(std::string_view text);
// The five keys in field order, an absent system prompt as null.
Json write_ai_config_json(const AiConfig& c);

std::filesystem::path ai_config_path();
// ai.json, or the default on any failure. Never writes.
AiConfig load_ai_config();
// The read behind ai_config_get: missing file -> default; unreadable -> the I/O error's text;
// damaged -> the reader's message.
Result<AiConfig> read_ai_config_file();
// Pretty JSON, written in place; the I/O error's text on failure.
Result<void> save_ai_config(const AiConfig& c);

}  // namespace corvane

namespace corvane::json {

// Command arguments (`config`): the same rules, texts without a position.
template <>
struct FromValue<ProxyConfig> {
  static std::expected<ProxyConfig, std::string> read(const Json& v);
};
template <>
struct FromValue<AiConfig> {
  static std::expected<AiConfig, std::string> read(const Json& v);
};

}  // namespace corvane::json
