// The chat services the assistant asks: an OpenAI-compatible chat-completions service or an Ollama
// server. A provider is built from a copy of the AI settings for one call and makes exactly one POST per
// operation: no streaming, no retry, no cache. Failures come back as AiError values with English texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "ai/context.hpp"
#include "ai/config.hpp"
#include "http/http.hpp"

namespace corvane {

inline constexpr std::string_view DEFAULT_OPENAI_BASE_URL = "https://api.openai.com/v1";
inline constexpr std::string_view DEFAULT_OLLAMA_BASE_URL = "http://localhost:11434";
inline constexpr std::string_view DEFAULT_OPENAI_MODEL = "gpt-4o-mini";
inline constexpr std::string_view DEFAULT_OLLAMA_MODEL = "llama3";
inline constexpr std::chrono::seconds OPENAI_TIMEOUT{60};
inline constexpr std::chrono::seconds OLLAMA_TIMEOUT{120};

class AiError {
 public:
  enum class Kind { Http, ApiStatus, Parse, Empty, Disabled };

  static AiError http(std::string what) { return {Kind::Http, 0, std::move(what)}; }
  static AiError api_status(uint16_t status, std::string body) { return {Kind::ApiStatus, status, std::move(body)}; }
  static AiError parse(std::string what) { return {Kind::Parse, 0, std::move(what)}; }
  static AiError empty() { return {Kind::Empty, 0, {}}; }
  static AiError disabled() { return {Kind::Disabled, 0, {}}; }

  Kind kind() const { return kind_; }
  uint16_t status() const { return status_; }
  const std::string& detail() const { return detail_; }  // the HTTP failure, the body or the parse text
  // The text the page shows, e.g. "provider returned HTTP 401: {body}".
  std::string message() const;

 private:
  AiError(Kind k, uint16_t s, std::string d) : kind_(k), status_(s), detail_(std::move(d)) {}
  Kind kind_;
  uint16_t status_;
  std::string detail_;
};

template <class T>
using AiResult = std::expected<T, AiError>;

// What a provider's exchange needs besides its settings. Tests shorten the limit; `stop` ends a request
// at shutdown.
struct AiTransport {
  std::chrono::milliseconds timeout{0};  // 0: the kind's own limit
  std::stop_token stop;
};

class AiProvider {
 public:
  virtual ~AiProvider() = default;
  // The single most useful next command.
  virtual AiResult<std::string> complete(const AiContext& ctx) = 0;
  // Why the last command failed and how to fix it.
  virtual AiResult<std::string> explain(const AiContext& ctx) = 0;
  // "openai" or "ollama".
  virtual std::string_view name() const = 0;
  // One real request that asks the service for its model list, under the kind's own limits: nothing when
  // the service answered 2xx, else the failure as the other operations report it.
  AiResult<void> test_connection();

  const std::string& base_url() const { return base_url_; }
  const std::string& model() const { return model_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

 protected:
  AiProvider(std::string base_url, std::string model, std::optional<std::string> system_prompt,
             std::chrono::milliseconds timeout, std::stop_token stop)
      : base_url_(std::move(base_url)), model_(std::move(model)), system_prompt_(std::move(system_prompt)),
        timeout_(timeout), stop_(std::move(stop)) {}
  // Sends the two messages and returns the reply text (exchange steps shared by both kinds).
  AiResult<std::string> chat(const std::string& prompt);

  virtual std::string url() const = 0;
  virtual std::string models_url() const = 0;
  virtual std::string body(const std::string& prompt) const = 0;
  virtual std::optional<std::string> authorization() const { return std::nullopt; }
  // Whether a request carries a secret (an API key); only such a request is refused plain http to
  // a host that is not this machine.
  virtual bool sends_secret() const { return false; }
  // The Authorization header when the kind sends one; the refusal when it may not be sent.
  std::optional<AiError> add_authorization(http::Request& req) const;
  http::Options options() const;
  virtual AiResult<std::optional<std::string>> reply_content(std::string_view body) const = 0;

  std::string base_url_;
  std::string model_;
  std::optional<std::string> system_prompt_;
  std::chrono::milliseconds timeout_;
  std::stop_token stop_;
};

class OpenAiProvider final : public AiProvider {
 public:
  OpenAiProvider(std::string base_url, std::string api_key, std::string model,
                 std::optional<std::string> system_prompt, AiTransport transport = {});
  AiResult<std::string> complete(const AiContext& ctx) override { return chat(build_suggest_prompt(ctx)); }
  AiResult<std::string> explain(const AiContext& ctx) override { return chat(build_explain_prompt(ctx)); }
  std::string_view name() const override { return "openai"; }

 private:
  std::string url() const override { return base_url_ + "/chat/completions"; }
  std::string models_url() const override { return base_url_ + "/models"; }
  std::string body(const std::string& prompt) const override;
  std::optional<std::string> authorization() const override { return "Bearer " + api_key_; }
  bool sends_secret() const override { return !api_key_.empty(); }
  AiResult<std::optional<std::string>> reply_content(std::string_view body) const override;

  std::string api_key_;
};

class OllamaProvider final : public AiProvider {
 public:
  OllamaProvider(std::string base_url, std::string model, std::optional<std::string> system_prompt,
                 AiTransport transport = {});
  AiResult<std::string> complete(const AiContext& ctx) override { return chat(build_suggest_prompt(ctx)); }
  AiResult<std::string> explain(const AiContext& ctx) override { return chat(build_explain_prompt(ctx)); }
  std::string_view name() const override { return "ollama"; }

 private:
  std::string url() const override { return base_url_ + "/api/chat"; }
  std::string models_url() const override { return base_url_ + "/api/tags"; }
  std::string body(const std::string& prompt) const override;
  AiResult<std::optional<std::string>> reply_content(std::string_view body) const override;
};

// No provider for Disabled; otherwise the configured kind with the default base URL and model filled
// in where the settings leave them blank. Sends nothing.
std::unique_ptr<AiProvider> build_ai_provider(const AiConfig& config, AiTransport transport = {});

// The compact request bodies, members in order ({"model","messages","temperature":0.2,"stream":false}
// for OpenAI-compatible services; Ollama's has no temperature).
std::string openai_request_body(std::string_view model, std::string_view system, std::string_view prompt);
std::string ollama_request_body(std::string_view model, std::string_view system, std::string_view prompt);
// The reply's content: none when the service gave no first choice or a null/missing content.
// Parse failures carry "error decoding response body".
AiResult<std::optional<std::string>> read_openai_reply(std::string_view body);
AiResult<std::optional<std::string>> read_ollama_reply(std::string_view body);

}  // namespace corvane
