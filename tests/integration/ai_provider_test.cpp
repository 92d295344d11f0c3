// The providers against loopback fakes of the two chat services: exact requests, replies, errors, limits.
#include <gtest/gtest.h>

#include <chrono>

#include "../support/fake_chat.hpp"
#include "ai/provider.hpp"

using namespace corvane;
using namespace std::chrono_literals;
using test::FakeChat;

namespace {

// The JSON string form of a prompt made of printable ASCII, line feeds and the em dash.
std::string json_text(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\n') out += "\\n";
    else if (c == '"' || c == '\\') out += std::string("\\") + c;
    else out += c;
  }
  return out + "\"";
}

AiContext sample_context() {
  AiContext c;
  c.shell = "bash";
  c.last_command = "git pu";
  c.exit_code = 1;
  c.history = {"cd repo", "git status"};
  c.output = {"On branch main"};
  return c;
}

AiConfig config(AiProviderType type, std::string base) {
  AiConfig c;
  c.provider_type = type;
  c.base_url = std::move(base);
  return c;
}

}  // namespace

TEST(AiProviderHttp, OpenAiExchangeIsOnePostWithTheExactBody) {
  FakeChat fake([](const FakeChat::Seen&) { return FakeChat::openai("\n  git push  \n"); });
  auto cfg = config(AiProviderType::OpenAI, fake.base() + "/v1//");
  cfg.api_key = "sk-test";
  cfg.model = "gpt-x";
  auto p = build_ai_provider(cfg);
  auto ctx = sample_context();
  auto r = p->complete(ctx);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "\n  git push  \n");  // the provider hands the text on untrimmed

  auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/v1/chat/completions");
  ASSERT_TRUE(seen[0].header("content-type"));
  EXPECT_EQ(*seen[0].header("content-type"), "application/json");
  ASSERT_TRUE(seen[0].header("authorization"));
  EXPECT_EQ(*seen[0].header("authorization"), "Bearer sk-test");
  EXPECT_EQ(seen[0].body, "{\"model\":\"gpt-x\",\"messages\":[{\"role\":\"system\",\"content\":" +
                              json_text(DEFAULT_SYSTEM_PROMPT) + "},{\"role\":\"user\",\"content\":" +
                              json_text(build_suggest_prompt(ctx)) + "}],\"temperature\":0.2,\"stream\":false}");
}

TEST(AiProviderHttp, OllamaExchangeHasNoKeyAndNoTemperature) {
  FakeChat fake([](const FakeChat::Seen&) { return FakeChat::ollama("The path does not exist."); });
  auto cfg = config(AiProviderType::Ollama, fake.base());
  cfg.api_key = "never-sent";
  cfg.system_prompt = "";
  auto p = build_ai_provider(cfg);
  auto ctx = sample_context();
  auto r = p->explain(ctx);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "The path does not exist.");

  auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/chat");
  EXPECT_FALSE(seen[0].header("authorization"));
  EXPECT_EQ(seen[0].body, "{\"model\":\"llama3\",\"messages\":[{\"role\":\"system\",\"content\":\"\"},"
                          "{\"role\":\"user\",\"content\":" +
                              json_text(build_explain_prompt(ctx)) + "}],\"stream\":false}");
}

TEST(AiProviderHttp, EmptyKeyStillSendsBearer) {
  FakeChat fake([](const FakeChat::Seen&) { return FakeChat::openai("ls"); });
  auto p = build_ai_provider(config(AiProviderType::OpenAI, fake.base()));
  ASSERT_TRUE(p->complete(sample_context()));
  ASSERT_EQ(fake.seen().size(), 1u);
  EXPECT_EQ(*fake.seen()[0].header("authorization"), "Bearer ");
}

TEST(AiProviderHttp, ServiceAnswersBecomeErrors) {
  struct Case {
    FakeChat::Answer answer;
    AiProviderType type;
    std::string message;
  } cases[] = {
      {{401, R"({"error":"bad key"})"}, AiProviderType::OpenAI, R"(provider returned HTTP 401: {"error":"bad key"})"},
      {{503, "busy \xFF"}, AiProviderType::Ollama, "provider returned HTTP 503: busy \xEF\xBF\xBD"},
      {{500, ""}, AiProviderType::OpenAI, "provider returned HTTP 500: "},
      {{200, ""}, AiProviderType::OpenAI, "failed to parse provider response: error decoding response body"},
      {{200, R"({"choices":[]})"}, AiProviderType::OpenAI, "provider returned an empty response"},
      {FakeChat::openai(" \n\t\n"), AiProviderType::OpenAI, "provider returned an empty response"},
      {{200, R"({"error":"model 'x' not found"})"}, AiProviderType::Ollama,
       "failed to parse provider response: error decoding response body"},
      {{200, R"({"message":{"role":"assistant"}})"}, AiProviderType::Ollama, "provider returned an empty response"},
  };
  for (auto& c : cases) {
    FakeChat fake([&](const FakeChat::Seen&) { return c.answer; });
    auto p = build_ai_provider(config(c.type, fake.base()));
    auto r = p->complete(sample_context());
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(fake.seen().size(), 1u) << "no retry";
  }
}

TEST(AiProviderHttp, NoServiceOrNoHostIsAnHttpError) {
  uint16_t port;
  {
    testnet::Listener l;
    port = l.port();
  }
  auto p = build_ai_provider(config(AiProviderType::Ollama, "http://127.0.0.1:" + std::to_string(port)));
  auto r = p->complete(sample_context());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AiError::Kind::Http);
  EXPECT_TRUE(r.error().message().starts_with("HTTP request failed: ")) << r.error().message();

  auto slash = build_ai_provider(config(AiProviderType::OpenAI, "/"));
  auto r2 = slash->complete(sample_context());
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().kind(), AiError::Kind::Http) << r2.error().message();
}

TEST(AiProviderHttp, AServiceThatNeverAnswersEndsAtTheLimit) {
  FakeChat fake([](const FakeChat::Seen&) { return FakeChat::Answer{.mode = FakeChat::Answer::Mode::Silent}; });
  // The limit is the provider's own (60 s and 120 s as built from the settings); shortened here.
  for (bool openai : {true, false}) {
    std::unique_ptr<AiProvider> p;
    if (openai) p = std::make_unique<OpenAiProvider>(fake.base(), "k", "m", std::nullopt, AiTransport{.timeout = 400ms});
    else p = std::make_unique<OllamaProvider>(fake.base(), "m", std::nullopt, AiTransport{.timeout = 400ms});
    auto r = p->complete(sample_context());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AiError::Kind::Http) << r.error().message();
  }
  EXPECT_EQ(fake.seen().size(), 2u);
}

TEST(AiProviderHttp, AReplyCutOffMidBodyIsAReadingFailure) {
  FakeChat fake([](const FakeChat::Seen&) {
    return FakeChat::Answer{.status = 200, .body = R"({"choices":[)", .mode = FakeChat::Answer::Mode::StallBody};
  });
  OllamaProvider p(fake.base(), "m", std::nullopt, AiTransport{.timeout = 400ms});
  auto r = p.complete(sample_context());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AiError::Kind::Parse) << r.error().message();
  EXPECT_TRUE(r.error().message().starts_with("failed to parse provider response: ")) << r.error().message();
}

TEST(AiProviderHttp, TheKeyNeverTravelsInTheClearOrBreaksAHeader) {
  FakeChat fake([](const FakeChat::Seen&) { return FakeChat::openai("ls"); });
  // Plain http to another machine: refused before any connection (the address is never dialled).
  auto cfg = config(AiProviderType::OpenAI, "http://192.0.2.7:8080/v1");
  cfg.api_key = "sk-secret";
  auto r = build_ai_provider(cfg)->complete(sample_context());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "HTTP request failed: refusing to send the API key over plain http to 192.0.2.7; use an https:// base URL");

  // Loopback in any spelling stays allowed.
  for (std::string host : {"127.0.0.1", "localhost"}) {
    auto local = config(AiProviderType::OpenAI, fake.base());
    local.base_url.replace(local.base_url.find("127.0.0.1"), 9, host);
    local.api_key = "sk-secret";
    EXPECT_TRUE(build_ai_provider(local)->complete(sample_context())) << host;
  }

  // A key that would end the header line is refused, nothing sent.
  size_t before = fake.seen().size();
  auto bad = config(AiProviderType::OpenAI, fake.base());
  bad.api_key = "sk\r\nX-Injected: 1";
  auto r2 = build_ai_provider(bad)->complete(sample_context());
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().kind(), AiError::Kind::Http);
  EXPECT_EQ(fake.seen().size(), before);
}
