/*
 * Builds and runs one chat exchange with an OpenAI-compatible service or an Ollama server.
 * AiProvider::chat holds the shared steps: it asks the subclass for URL, body and Authorization,
 * and refuses a key bound for plain http to another machine. It then fetches through a sink that
 * collects the body, maps the status, and passes the text to the subclass's reply reader.
 * build_ai_provider picks the subclass from AiConfig and fills a blank base URL or model with the
 * defaults.
 */
#include "ai/provider.hpp"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "http/http.hpp"
#include "json/reader.hpp"

namespace corvane {

namespace {

// Every reply parse failure is reported with this fixed text instead of the deserializer's own
// message.
constexpr std::string_view kDecodeFailed = "error decoding response body";

// Indent -1 gives one line with no spaces; ensure_ascii false keeps non-ASCII text as UTF-8 bytes.
std::string compact(const nlohmann::ordered_json& j) {
  // Texts from terminals may hold broken UTF-8: replaced, never a throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The system message always comes first, then the user prompt; ordered_json keeps role before
// content.
nlohmann::ordered_json messages(std::string_view system, std::string_view prompt) {
  return nlohmann::ordered_json::array({
      nlohmann::ordered_json{{"role", "system"}, {"content", std::string(system)}},
      nlohmann::ordered_json{{"role", "user"}, {"content", std::string(prompt)}},
  });
}

// {"content": text | null} with any other members; a missing content counts as null.
json::Res<std::optional<std::string>> read_message(json::Deserializer& d, std::string_view expecting) {
  // Absent::None means a missing content leaves `content` empty instead of failing.
  static constexpr json::FieldSpec kFields[] = {{"content", json::Absent::None}};
  std::optional<std::string> content;
  auto r = json::read_record(d, expecting, kFields, [&](size_t, json::Deserializer& v) {
    return json::store(content, json::read_optional_string(v));
  });
  if (!r) return std::unexpected(std::move(r).error());
  return content;
}

json::Res<std::optional<std::string>> read_choice(json::Deserializer& d) {
  // Unlike content, a choice without a message is a parse error.
  static constexpr json::FieldSpec kFields[] = {{"message", json::Absent::Required}};
  std::optional<std::string> content;
  auto r = json::read_record(d, "struct OpenAiChoice", kFields, [&](size_t, json::Deserializer& v) {
    return json::store(content, read_message(v, "struct OpenAiMessage"));
  });
  if (!r) return std::unexpected(std::move(r).error());
  return content;
}

// The text before the first ':' of a URL, lower-cased, and its host without port or brackets.
struct UrlHead {
  std::string scheme;
  std::string host;
};
UrlHead url_head(std::string_view url) {
  UrlHead h;
  auto colon = url.find("://");
  if (colon == std::string_view::npos) return h;
  h.scheme = std::string(url.substr(0, colon));
  std::transform(h.scheme.begin(), h.scheme.end(), h.scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  auto rest = url.substr(colon + 3);
  auto authority = rest.substr(0, rest.find_first_of("/?#"));
  // rfind drops everything up to the last '@', so user info never ends up in the host.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (!authority.empty() && authority.front() == '[') {
    h.host = std::string(authority.substr(0, authority.find(']') + 1));
  } else {
    h.host = std::string(authority.substr(0, authority.find(':')));
  }
  std::transform(h.host.begin(), h.host.end(), h.host.begin(), [](unsigned char c) { return std::tolower(c); });
  return h;
}

// A header value may not hold control characters other than tab: they would end the header line.
bool valid_header_value(std::string_view v) {
  // A key ending in "\n" fails this check, while a tab passes.
  return std::none_of(v.begin(), v.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

std::string effective_base(std::string_view configured, std::string_view fallback) {
  if (is_blank_text(configured)) return std::string(fallback);
  std::string base(configured);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string effective_model(std::string_view configured, std::string_view fallback) {
  return is_blank_text(configured) ? std::string(fallback) : std::string(configured);
}

// A service's own words reach the page cut short.
std::string service_text(std::string_view body) { return utf8_first_code_points(utf8_lossy(body), kServiceTextLimit); }

}  // namespace

std::string AiError::message() const {
  // Kind::Disabled and any unlisted kind share the final return.
  switch (kind_) {
    case Kind::Http: return "HTTP request failed: " + detail_;
    case Kind::ApiStatus: return "provider returned HTTP " + std::to_string(status_) + ": " + detail_;
    case Kind::Parse: return "failed to parse provider response: " + detail_;
    case Kind::Empty: return "provider returned an empty response";
    case Kind::Disabled: break;
  }
  return "AI provider is disabled";
}

std::string openai_request_body(std::string_view model, std::string_view system, std::string_view prompt) {
  nlohmann::ordered_json j;
  j["model"] = std::string(model);
  j["messages"] = messages(system, prompt);
  j["temperature"] = 0.2;
  // stream false asks for one complete JSON reply, which is the form both readers parse.
  j["stream"] = false;
  return compact(j);
}

std::string ollama_request_body(std::string_view model, std::string_view system, std::string_view prompt) {
  nlohmann::ordered_json j;
  j["model"] = std::string(model);
  j["messages"] = messages(system, prompt);
  j["stream"] = false;
  return compact(j);
}

AiResult<std::optional<std::string>> read_openai_reply(std::string_view body) {
  auto r = json::parse_text(body, [](json::Deserializer& d) -> json::Res<std::optional<std::string>> {
    static constexpr json::FieldSpec kFields[] = {{"choices", json::Absent::Required}};
    std::optional<std::string> first;
    auto rec = json::read_record(d, "struct OpenAiResponse", kFields, [&](size_t, json::Deserializer& v) -> json::Res<void> {
      auto each = [](json::Deserializer& c) { return read_choice(c); };
      auto choices = json::read_vec<std::optional<std::string>>(v, each);
      if (!choices) return std::unexpected(std::move(choices).error());
      // Only the first choice is used. An empty array yields no content, which chat reports as an
      // empty response.
      first = choices->empty() ? std::nullopt : std::move(choices->front());
      return {};
    });
    if (!rec) return std::unexpected(std::move(rec).error());
    return first;
  });
  if (!r) return std::unexpected(AiError::parse(std::string(kDecodeFailed)));
  return std::move(*r);
}

AiResult<std::optional<std::string>> read_ollama_reply(std::string_view body) {
  auto r = json::parse_text(body, [](json::Deserializer& d) -> json::Res<std::optional<std::string>> {
    static constexpr json::FieldSpec kFields[] = {{"message", json::Absent::Required}};
    std::optional<std::string> content;
    auto rec = json::read_record(d, "struct OllamaResponse", kFields, [&](size_t, json::Deserializer& v) {
      return json::store(content, read_message(v, "struct OllamaMessage"));
    });
    if (!rec) return std::unexpected(std::move(rec).error());
    return content;
  });
  if (!r) return std::unexpected(AiError::parse(std::string(kDecodeFailed)));
  return std::move(*r);
}

std::optional<AiError> AiProvider::add_authorization(http::Request& req) const {
  auto auth = authorization();
  // Ollama keeps the base authorization, which returns nullopt, so it returns here and adds no
  // header.
  if (!auth) return std::nullopt;
  // The key is checked before the URL, so a key holding a line break is refused whatever the
  // destination.
  if (!valid_header_value(*auth)) return AiError::http("the API key holds a character not allowed in an HTTP header");
  // A key goes to this machine over plain http (a local server) or anywhere over https, never across the
  // network in the clear.
  auto head = url_head(req.url);
  // The check applies only when sends_secret is true. An OpenAI provider with an empty key still
  // gets "Bearer " and may use plain http.
  if (sends_secret() && head.scheme == "http" && !http::is_loopback_host(head.host))
    return AiError::http("refusing to send the API key over plain http to " + head.host + "; use an https:// base URL");
  req.headers.emplace_back("Authorization", std::move(*auth));
  return std::nullopt;
}

http::Options AiProvider::options() const {
  http::Options opt;
  opt.timeout = timeout_;
  opt.connect_timeout = timeout_;  // one limit for the whole exchange
  opt.allow_loopback_http = true;  // Ollama and other local servers speak plain http
  opt.allow_plain_http = !sends_secret();  // so do servers on the LAN, when no key goes to them
  opt.stop = stop_;
  return opt;
}

AiResult<void> AiProvider::test_connection() {
  http::Request req;
  req.url = models_url();
  if (auto refused = add_authorization(req)) return std::unexpected(std::move(*refused));
  auto resp = http::fetch(req, options());
  // A failure before any reply arrives, such as a refused connection or a timeout, is reported as
  // Http.
  if (!resp) return std::unexpected(AiError::http(resp.error().message()));
  // Any status outside 200–299, such as 401 for a rejected key, becomes ApiStatus with the
  // service's text cut to kServiceTextLimit code points.
  if (resp->status < 200 || resp->status > 299)
    return std::unexpected(AiError::api_status(static_cast<uint16_t>(resp->status), service_text(resp->body)));
  return {};
}

AiResult<std::string> AiProvider::chat(const std::string& prompt) {
  http::Request req;
  req.method = "POST";
  req.url = url();
  req.headers.emplace_back("Content-Type", "application/json");
  if (auto refused = add_authorization(req)) return std::unexpected(std::move(*refused));
  req.body = body(prompt);

  http::Options opt = options();
  bool body_started = false;
  std::string received;
  // The sink collects the body and records that bytes arrived; returning true lets the transfer
  // continue.
  opt.sink = [&](std::string_view chunk) {
    body_started = true;
    received.append(chunk);
    return true;
  };

  auto resp = http::fetch(req, opt);
  if (!resp) {
    // A reply cut off while its body arrived is a reading failure, not a failure to reach the service.
    if (body_started) return std::unexpected(AiError::parse(resp.error().message()));
    return std::unexpected(AiError::http(resp.error().message()));
  }
  // The error body for a failed status comes from `received`, the sink's copy.
  if (resp->status < 200 || resp->status > 299)
    return std::unexpected(AiError::api_status(static_cast<uint16_t>(resp->status), service_text(received)));

  // The subclass reader takes choices[0].message.content for OpenAI and message.content for
  // Ollama.
  auto content = reply_content(received);
  if (!content) return std::unexpected(std::move(content).error());
  // Null, missing or white-space-only content is Empty; a non-blank reply is returned untrimmed.
  if (!*content || is_blank_text(**content)) return std::unexpected(AiError::empty());
  return std::move(**content);
}

// A timeout of zero or less selects the kind's own limit: 60 s here and 120 s in the Ollama
// constructor.
OpenAiProvider::OpenAiProvider(std::string base_url, std::string api_key, std::string model,
                               std::optional<std::string> system_prompt, AiTransport transport)
    : AiProvider(std::move(base_url), std::move(model), std::move(system_prompt),
                 transport.timeout.count() > 0 ? transport.timeout : std::chrono::milliseconds(OPENAI_TIMEOUT),
                 std::move(transport.stop)),
      api_key_(std::move(api_key)) {}

std::string OpenAiProvider::body(const std::string& prompt) const {
  return openai_request_body(model_, ai_system_message(system_prompt_), prompt);
}

AiResult<std::optional<std::string>> OpenAiProvider::reply_content(std::string_view body) const {
  return read_openai_reply(body);
}

OllamaProvider::OllamaProvider(std::string base_url, std::string model, std::optional<std::string> system_prompt,
                               AiTransport transport)
    : AiProvider(std::move(base_url), std::move(model), std::move(system_prompt),
                 transport.timeout.count() > 0 ? transport.timeout : std::chrono::milliseconds(OLLAMA_TIMEOUT),
                 std::move(transport.stop)) {}

std::string OllamaProvider::body(const std::string& prompt) const {
  return ollama_request_body(model_, ai_system_message(system_prompt_), prompt);
}

AiResult<std::optional<std::string>> OllamaProvider::reply_content(std::string_view body) const {
  return read_ollama_reply(body);
}

// The provider gets its own copies of the strings, so it does not depend on `config` after this
// returns.
std::unique_ptr<AiProvider> build_ai_provider(const AiConfig& config, AiTransport transport) {
  switch (config.provider_type) {
    case AiProviderType::Disabled: return nullptr;
    case AiProviderType::OpenAI:
      return std::make_unique<OpenAiProvider>(effective_base(config.base_url, DEFAULT_OPENAI_BASE_URL), config.api_key,
                                              effective_model(config.model, DEFAULT_OPENAI_MODEL), config.system_prompt,
                                              std::move(transport));
    case AiProviderType::Ollama:
      return std::make_unique<OllamaProvider>(effective_base(config.base_url, DEFAULT_OLLAMA_BASE_URL),
                                              effective_model(config.model, DEFAULT_OLLAMA_MODEL), config.system_prompt,
                                              std::move(transport));
  }
  // Reached only for a value outside the enum.
  return nullptr;
}

}  // namespace corvane
