/*
 * Converts the AI settings between JSON and AiConfig, and stores them as ai.json in the settings
 * folder. Reading goes text, then parse_text, then read_ai_config, whose field callback fills a
 * default-built AiConfig. Writing builds a Json object and pretty-prints it. One provider table
 * serves both the writer and the enum reader, so the two always agree on spelling.
 */
#include "ai/config.hpp"

#include "json/writer.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace corvane {

namespace {

// The order matches AiProviderType and the indices read_ai_provider_type maps back, so reordering
// one means reordering the other.
constexpr std::string_view kAiProviders[] = {"openai", "ollama", "disabled"};

// An absent string becomes JSON null rather than a missing key, so the written object always has
// all five members.
Json optional_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

}  // namespace

// ---------------------------------------------------------------- AiConfig

std::string_view ai_provider_name(AiProviderType t) {
  // Disabled and any value outside the enum fall through to "disabled".
  switch (t) {
    case AiProviderType::OpenAI: return kAiProviders[0];
    case AiProviderType::Ollama: return kAiProviders[1];
    case AiProviderType::Disabled: break;
  }
  return kAiProviders[2];
}

std::string_view ai_provider_display_name(AiProviderType t) {
  switch (t) {
    case AiProviderType::OpenAI: return "OpenAI";
    case AiProviderType::Ollama: return "Ollama";
    case AiProviderType::Disabled: break;
  }
  return "Disabled";
}

json::Res<AiProviderType> read_ai_provider_type(json::Deserializer& d) {
  auto r = d.read_unit_enum(kAiProviders);
  if (!r) return std::unexpected(std::move(r).error());
  // read_unit_enum yields the table index: 0 is openai, 1 is ollama, and any other index maps to
  // Disabled.
  switch (*r) {
    case 0: return AiProviderType::OpenAI;
    case 1: return AiProviderType::Ollama;
    default: return AiProviderType::Disabled;
  }
}

json::Res<AiConfig> read_ai_config(json::Deserializer& d) {
  static constexpr json::FieldSpec kFields[] = {
      {"provider_type", json::Absent::Default}, {"base_url", json::Absent::Default},
      {"api_key", json::Absent::Default},       {"model", json::Absent::Default},
      {"system_prompt", json::Absent::Default},
  };
  AiConfig c;
  // Every field is Absent::Default, so a missing key leaves AiConfig's own default in place. The
  // callback index follows kFields order, so index 2 stores api_key.
  auto r = json::read_record(d, "struct AiConfig", kFields, [&](size_t i, json::Deserializer& v) -> json::Res<void> {
    switch (i) {
      case 0: return json::store(c.provider_type, read_ai_provider_type(v));
      case 1: return json::store(c.base_url, v.read_string());
      case 2: return json::store(c.api_key, v.read_string());
      case 3: return json::store(c.model, v.read_string());
      default: return json::store(c.system_prompt, json::read_optional_string(v));
    }
  });
  if (!r) return std::unexpected(std::move(r).error());
  return c;
}

Result<AiConfig> read_ai_config_json(std::string_view text) {
  auto r = json::parse_text(text, read_ai_config);
  // The reader's error collapses to its text, giving callers a single Result error type.
  if (!r) return fail(r.error().text());
  return std::move(*r);
}

Json write_ai_config_json(const AiConfig& c) {
  Json j = Json::object();
  j["provider_type"] = std::string(ai_provider_name(c.provider_type));
  j["base_url"] = c.base_url;
  j["api_key"] = c.api_key;
  j["model"] = c.model;
  j["system_prompt"] = optional_text(c.system_prompt);
  return j;
}

std::filesystem::path ai_config_path() { return platform::settings_file("ai.json"); }

AiConfig load_ai_config() {
  auto c = read_ai_config_file();
  // Any read or parse failure gives the default config, whose provider is Disabled.
  return c ? std::move(*c) : AiConfig{};
}

Result<AiConfig> read_ai_config_file() {
  auto path = ai_config_path();
  // A missing file is not an error; it reads as the default config.
  if (!platform::file_exists(path)) return AiConfig{};
  auto text = platform::read_text_file(path);
  if (!text) return std::unexpected(std::move(text).error());
  return read_ai_config_json(*text);
}

Result<void> save_ai_config(const AiConfig& c) {
  return platform::write_settings_file(ai_config_path(), json::pretty(write_ai_config_json(c)),
                                       platform::Replace::Atomic);
}

}  // namespace corvane

namespace corvane::json {

std::expected<AiConfig, std::string> FromValue<AiConfig>::read(const Json& v) {
  auto r = parse_value(v, read_ai_config);
  if (!r) return std::unexpected(r.error().text());
  return std::move(*r);
}

}  // namespace corvane::json
