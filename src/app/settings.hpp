// The shell's settings files: the settings folder, proxy.json and ai.json.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "app/error.hpp"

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

}  // namespace corvane

namespace corvane {

// Paths (settings folder with its temp fallback; nothing is created).
std::filesystem::path proxy_config_path();
std::filesystem::path ai_config_path();

// proxy.json: the compact JSON of the six keys; the start-up load falls back to the default silently.
Json write_proxy_config_json(const ProxyConfig& cfg);
ProxyConfig load_proxy_config();
Result<void> save_proxy_config(const ProxyConfig& cfg);

// ai.json: the reader's message on failure; the start-up load falls back to the default silently.
std::expected<AiConfig, std::string> read_ai_config_json(std::string_view text);
Json write_ai_config_json(const AiConfig& cfg);
AiConfig load_ai_config();
Result<void> save_ai_config(const AiConfig& cfg);

}  // namespace corvane

#include "json/value.hpp"

namespace corvane::json {

// Command arguments: the same rules and texts as the file reader, without positions.
template <>
struct FromValue<ProxyConfig> {
  static std::expected<ProxyConfig, std::string> read(const Json& v);
};
template <>
struct FromValue<AiConfig> {
  static std::expected<AiConfig, std::string> read(const Json& v);
};

}  // namespace corvane::json
