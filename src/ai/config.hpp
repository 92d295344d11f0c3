// The AI provider record and its file, ai.json.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"

namespace corvane {

enum class AiProviderType { OpenAI, Ollama, Disabled };

struct AiConfig {
  AiProviderType provider_type = AiProviderType::Disabled;
  std::string base_url;
  std::string api_key;
  std::string model;
  std::optional<std::string> system_prompt;
  bool operator==(const AiConfig&) const = default;
};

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
struct FromValue<AiConfig> {
  static std::expected<AiConfig, std::string> read(const Json& v);
};

}  // namespace corvane::json
