/*
 * Tests the AI provider helpers: building request bodies for OpenAI-style and Ollama endpoints,
 * parsing their reply JSON into optional content, the text of each AiError kind, and how
 * build_ai_provider fills in the base URL, model, name and timeout. The reply tests use a nested
 * optional. The outer level means the parse succeeded and the inner level means content was
 * present, so a null or missing content is a success with no text.
 */
#include <gtest/gtest.h>

#include "ai/provider.hpp"

using namespace corvane;

TEST(AiRequestBody, CompactMembersInOrderWithJsonEscapes) {
  EXPECT_EQ(openai_request_body("gpt-4o-mini", "sys", "a\"b\\c/d\n\t\x01\x1f\r\b\f\xC3\xA9\xE2\x80\x94"),
            "{\"model\":\"gpt-4o-mini\",\"messages\":[{\"role\":\"system\",\"content\":\"sys\"},"
            "{\"role\":\"user\",\"content\":\"a\\\"b\\\\c/d\\n\\t\\u0001\\u001f\\r\\b\\f\xC3\xA9\xE2\x80\x94\"}],"
            "\"temperature\":0.2,\"stream\":false}");
  // The model is copied with its spaces kept, and an empty system prompt still produces a system
  // message.
  EXPECT_EQ(ollama_request_body(" m ", "", "p"),
            "{\"model\":\" m \",\"messages\":[{\"role\":\"system\",\"content\":\"\"},"
            "{\"role\":\"user\",\"content\":\"p\"}],\"stream\":false}");
}

TEST(AiRequestBody, BrokenUtf8FromATerminalIsReplacedNotThrown) {
  // The invalid byte becomes the three-byte replacement character instead of raising an exception.
  EXPECT_EQ(ollama_request_body("m", "s", "x\xFFy"),
            "{\"model\":\"m\",\"messages\":[{\"role\":\"system\",\"content\":\"s\"},"
            "{\"role\":\"user\",\"content\":\"x\xEF\xBF\xBDy\"}],\"stream\":false}");
}

TEST(AiReply, OpenAiShapes) {
  struct Case {
    const char* body;
    std::optional<std::optional<std::string>> want;  // outer empty: a parse failure
  } cases[] = {
      {R"({"choices":[{"message":{"content":"ls"}}]})", std::optional<std::string>("ls")},
      {R"({"id":1,"choices":[{"index":0,"x":[1,{}],"message":{"role":"a","content":"\nls\n"}}],"usage":null})",
       std::optional<std::string>("\nls\n")},
      {R"({"choices":[]})", std::optional<std::string>()},
      {R"({"choices":[{"message":{}}]})", std::optional<std::string>()},
      {R"({"choices":[{"message":{"content":null}},{"message":{"content":"ls"}}]})", std::optional<std::string>()},
      {R"(  {"choices":[{"message":{"content":"a"}}]}  )", std::optional<std::string>("a")},
      {R"({})", std::nullopt},
      {R"({"choices":{}})", std::nullopt},
      {R"({"choices":[{}]})", std::nullopt},
      {R"({"choices":[{"message":{"content":5}}]})", std::nullopt},
      {R"({"choices":[{"message":{"content":"a"}},{"message":{"content":7}}]})", std::nullopt},
      {R"({"choices":[],"choices":[]})", std::nullopt},
      {R"({"choices":[{"message":{"content":"a","content":"b"}}]})", std::nullopt},
      {R"({"choices":[]} {})", std::nullopt},
      {"", std::nullopt},
      {"not json", std::nullopt},
  };
  // By the cases, only the first choice is read, so a null first content wins over a later string.
  // A later choice whose content has the wrong type still fails, as do a missing message, a
  // duplicate key and trailing data. Surrounding spaces are accepted.
  for (const auto& c : cases) {
    auto r = read_openai_reply(c.body);
    if (!c.want) {
      ASSERT_FALSE(r) << c.body;
      // Every parse failure collapses to this one fixed message, whatever the cause.
      EXPECT_EQ(r.error().message(), "failed to parse provider response: error decoding response body");
    } else {
      ASSERT_TRUE(r) << c.body;
      EXPECT_EQ(*r, *c.want) << c.body;
    }
  }
}

TEST(AiReply, OllamaShapes) {
  struct Case {
    const char* body;
    std::optional<std::optional<std::string>> want;
  } cases[] = {
      {R"({"model":"llama3","message":{"role":"assistant","content":"df -h"},"done":true})",
       std::optional<std::string>("df -h")},
      {R"({"message":{"role":"assistant"}})", std::optional<std::string>()},
      {R"({"message":{"content":null}})", std::optional<std::string>()},
      {R"({"error":"model not found"})", std::nullopt},
      {R"({"message":"x"})", std::nullopt},
      {R"({"message":{"content":[]}})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = read_ollama_reply(c.body);
    // An error object, or a message that is not an object, counts as a parse failure rather than
    // as empty content.
    ASSERT_EQ(r.has_value(), c.want.has_value()) << c.body;
    if (r) EXPECT_EQ(*r, *c.want) << c.body;
  }
}

TEST(AiError, Messages) {
  EXPECT_EQ(AiError::http("Timeout was reached").message(), "HTTP request failed: Timeout was reached");
  // An empty body still leaves the colon and space after the status.
  EXPECT_EQ(AiError::api_status(401, "").message(), "provider returned HTTP 401: ");
  EXPECT_EQ(AiError::api_status(500, "{\"e\":1}").message(), "provider returned HTTP 500: {\"e\":1}");
  EXPECT_EQ(AiError::empty().message(), "provider returned an empty response");
  EXPECT_EQ(AiError::disabled().message(), "AI provider is disabled");
}

TEST(AiFactory, DefaultsAndSettingsAsTheyStand) {
  // Building from a default config returns null even with a base URL set.
  AiConfig c;
  c.base_url = "http://h/v1";
  EXPECT_EQ(build_ai_provider(c), nullptr);

  struct Case {
    AiProviderType type;
    std::string base, model, want_base, want_model;
  } cases[] = {
      {AiProviderType::OpenAI, " \t", "", "https://api.openai.com/v1", "gpt-4o-mini"},
      {AiProviderType::Ollama, "", "  ", "http://localhost:11434", "llama3"},
      {AiProviderType::OpenAI, "http://h/v1///", " m ", "http://h/v1", " m "},
      {AiProviderType::Ollama, "/", "m", "", "m"},
      {AiProviderType::Ollama, " http://h/ ", "m", " http://h/ ", "m"},
  };
  // Per the cases, a base URL or model that is blank after trimming falls back to the per-type
  // default. Trailing slashes are stripped from a given URL, so "/" becomes empty. A URL with
  // surrounding spaces is kept untrimmed, and a non-blank model keeps its spaces.
  for (const auto& k : cases) {
    AiConfig cfg;
    cfg.provider_type = k.type;
    cfg.base_url = k.base;
    cfg.model = k.model;
    auto p = build_ai_provider(cfg);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->base_url(), k.want_base) << k.base;
    EXPECT_EQ(p->model(), k.want_model) << k.model;
    EXPECT_EQ(p->name(), k.type == AiProviderType::OpenAI ? "openai" : "ollama");
    // OpenAI providers time out after 60 seconds, Ollama after 120.
    EXPECT_EQ(p->timeout(), k.type == AiProviderType::OpenAI ? std::chrono::seconds(60) : std::chrono::seconds(120));
  }
}
